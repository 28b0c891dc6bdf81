#include "thumbnailer/ThumbnailRender.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace thumbnailer {
namespace {
using Clock = std::chrono::steady_clock;

// Image formats a source may be, each recognised here by its own signature and decoded by the
// one libvips loader named for it: libvips' sniffing would hand the bytes to every loader it has
// (ImageMagick, SVG, PDF, raw matrices and the rest), a large attack surface for formats a
// collection's images do not use. A loader that this libvips lacks (JPEG XL and HEIF are modules
// a build may leave out) leaves its format without previews.
struct ImageFormat {
    const char* name;    // for the reasons given back
    const char* loader;  // the libvips operation, reading from a source
};
constexpr ImageFormat kJpeg{"JPEG", "jpegload_source"}, kPng{"PNG", "pngload_source"},
    kGif{"GIF", "gifload_source"}, kWebp{"WebP", "webpload_source"},
    kTiff{"TIFF", "tiffload_source"}, kHeif{"HEIF", "heifload_source"},
    kJxl{"JPEG XL", "jxlload_source"};

// The brands of an ISO media file ("ftyp") that make it a HEIF still image (HEIC, AVIF): a video
// in the same box structure (.mp4, .mov) names none of them.
constexpr const char* kHeifBrands[] = {"heic", "heix", "heim", "heis", "hevc",
                                       "hevx", "mif1", "msf1", "avif", "avis"};

bool StartsWith(const unsigned char* data, size_t size, const char* magic, size_t length) {
    return size >= length && std::memcmp(data, magic, length) == 0;
}

// The format of an image by its first bytes; null for anything else (a video, audio, BMP, which
// FFmpeg reads).
const ImageFormat* SniffImage(const unsigned char* data, size_t size) {
    if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) return &kJpeg;
    if (StartsWith(data, size, "\x89PNG\r\n\x1A\n", 8)) return &kPng;
    if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return &kGif;
    if (size >= 12 && StartsWith(data, size, "RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0)
        return &kWebp;
    // Classic and big TIFF, in either byte order.
    if (StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4) ||
        StartsWith(data, size, "II+\0", 4) || StartsWith(data, size, "MM\0+", 4))
        return &kTiff;
    // A bare JPEG XL code stream, or one in its ISO box container.
    if (StartsWith(data, size, "\xFF\x0A", 2) ||
        StartsWith(data, size, "\0\0\0\x0CJXL \r\n\x87\n", 12))
        return &kJxl;
    // "ftyp" first: its major brand, a minor version, then compatible brands to its end.
    if (size >= 16 && std::memcmp(data + 4, "ftyp", 4) == 0) {
        const size_t box = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) |
                           (size_t(data[2]) << 8) | size_t(data[3]);
        const size_t end = std::min(box, size);
        for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4)
            for (const char* brand : kHeifBrands)
                if (std::memcmp(data + at, brand, 4) == 0) return &kHeif;
    }
    return nullptr;
}

// Whether this libvips has the loader.
bool HasLoader(const ImageFormat& format) {
    return vips_type_find("VipsOperation", format.loader) != 0;
}

// Containers a media source may be read as: those of the video and audio file types the node
// serves, and BMP pictures (libvips reads BMP only through ImageMagick, which is not among the
// image loaders). Playlists and other formats that open further files or URLs are not among them.
constexpr const char* kMediaFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpeg,mpegts,ogg,flv,mp3,bmp_pipe";

struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;

struct FormatClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct IoFree {
    void operator()(AVIOContext* c) const {
        av_freep(&c->buffer);  // FFmpeg may have replaced the buffer it was given
        avio_context_free(&c);
    }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// The pending libvips messages (which it keeps for the whole process), taken and cleared.
std::string VipsErrors() {
    char* text = vips_error_buffer_copy();
    std::string out = text ? text : "";
    g_free(text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Sets the kill flag of an image at a deadline unless it is ended first. libvips checks that flag
// each time a region of the image is computed, so the pipeline reading from it stops; its own
// progress signals come per output tile, and a 96-pixel preview is one tile, too late to act on.
class Watchdog {
public:
    Watchdog(VipsImage* image, Clock::time_point deadline)
        : mThread([this, image, deadline] {
              std::unique_lock lock(mMutex);
              if (!mWake.wait_until(lock, deadline, [this] { return mDone; }))
                  vips_image_set_kill(image, TRUE);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mMutex);
            mDone = true;
        }
        mWake.notify_one();
        mThread.join();
    }

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mDone = false;
    std::thread mThread;  // last: starts once the members it uses exist
};

// FFmpeg's interrupt callback: a read or probe past the deadline gives up.
int OnInterrupt(void* data) {
    return Clock::now() >= *static_cast<const Clock::time_point*>(data) ? 1 : 0;
}

// What libvips and FFmpeg read from: the open source file (the caller's descriptor) or a picture
// in memory. Every read past the deadline fails, so a stalled or slow file system cannot hold the
// call.
class Input {
public:
    Input(int fd, const Clock::time_point& deadline) : mFd(fd), mDeadline(deadline) {}
    Input(const uint8_t* data, size_t size, const Clock::time_point& deadline)
        : mData(data), mSize(size), mDeadline(deadline) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // libvips' "read" and "seek" signals of a custom source; -1 for an error.
    static gint64 OnRead(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
        auto* in = static_cast<Input*>(data);
        if (Clock::now() >= in->mDeadline || length < 0) return -1;
        if (in->mFd < 0) {
            const size_t n = std::min(size_t(length), in->mSize - in->mPos);
            if (n > 0) std::memcpy(buffer, in->mData + in->mPos, n);
            in->mPos += n;
            return gint64(n);
        }
        for (;;) {
            const ssize_t n = ::read(in->mFd, buffer, size_t(length));
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    static gint64 OnSeek(VipsSourceCustom*, gint64 offset, int whence, gpointer data) {
        auto* in = static_cast<Input*>(data);
        if (in->mFd >= 0) return ::lseek(in->mFd, offset, whence);
        const gint64 base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? gint64(in->mPos)
                                                 : gint64(in->mSize);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
        const gint64 to = base + offset;
        if (to < 0 || to > gint64(in->mSize)) return -1;
        in->mPos = size_t(to);
        return to;
    }

    // FFmpeg's read and seek of a file input; an AVERROR code for an error or the end.
    static int OnAvRead(void* data, uint8_t* buffer, int size) {
        auto* in = static_cast<Input*>(data);
        if (Clock::now() >= in->mDeadline) return AVERROR_EXIT;
        for (;;) {
            const ssize_t n = ::read(in->mFd, buffer, size_t(size));
            if (n > 0) return int(n);
            if (n == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    static int64_t OnAvSeek(void* data, int64_t offset, int whence) {
        auto* in = static_cast<Input*>(data);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(in->mFd, &st) == 0 ? int64_t{st.st_size} : AVERROR(errno);
        }
        const off_t to = ::lseek(in->mFd, offset, whence & ~AVSEEK_FORCE);
        return to >= 0 ? int64_t{to} : AVERROR(errno);
    }
    // Back to the start of the file, for a reader that takes over from another.
    bool Rewind() { return mFd >= 0 && ::lseek(mFd, 0, SEEK_SET) == 0; }

private:
    int mFd = -1;
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mPos = 0;
    const Clock::time_point& mDeadline;
};

// One file's work: the limits, its deadline and where the result goes.
class Render {
public:
    Render(const RenderLimits& limits, std::string name, int outFd, int size, std::string& why)
        : mLimits(limits),
          mName(std::move(name)),
          mOutFd(outFd),
          mSize(size),
          mWhy(why),
          mDeadline(Clock::now() + limits.timeLimit) {}

    bool Run(int sourceFd) {
        struct stat st {};
        if (::fstat(sourceFd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail("not a regular file");
        if (st.st_size == 0) return Fail("empty file");
        Input file(sourceFd, mDeadline);
        return FromImage(file, true);
    }

private:
    bool Fail(const std::string& why) {
        mWhy = why;
        return false;
    }
    bool TimeUp() const { return Clock::now() >= mDeadline; }

    bool WithinPixelLimit(VipsImage* header) {
        const int64_t pixels =
            int64_t{vips_image_get_width(header)} * vips_image_get_height(header);
        return pixels > 0 && pixels <= mLimits.maxPixels;
    }

    // One load of the source by the format's own loader: a header only until its pixels are
    // asked for. Truncated data fails rather than giving a half-grey preview.
    VipsImage* Load(VipsSource* src, const ImageFormat& format, int shrink) {
        VipsImage* out = nullptr;
        const int rc = shrink > 1
                           ? vips_call(format.loader, src, &out, "access", VIPS_ACCESS_SEQUENTIAL,
                                       "fail_on", VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr)
                           : vips_call(format.loader, src, &out, "access", VIPS_ACCESS_SEQUENTIAL,
                                       "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
        return rc == 0 ? out : nullptr;
    }

    // Recognises the format, checks the declared size and shrinks, reading through `input`; what
    // is not an image of the accepted formats goes to media, when the input is a file.
    bool FromImage(Input& input, bool fileInput) {
        std::unique_ptr<VipsSourceCustom, GObjectUnref> source(vips_source_custom_new());
        if (!source) return Fail("out of memory");
        g_signal_connect(source.get(), "read", G_CALLBACK(Input::OnRead), &input);
        g_signal_connect(source.get(), "seek", G_CALLBACK(Input::OnSeek), &input);
        VipsSource* src = VIPS_SOURCE(source.get());
        unsigned char* head = nullptr;
        const gint64 got = vips_source_sniff_at_most(src, &head, 64);
        const ImageFormat* format = got > 0 ? SniffImage(head, size_t(got)) : nullptr;
        if (format == nullptr) {
            VipsErrors();
            if (fileInput) return FromMedia(input);
            return Fail("the cover picture is not an image");
        }
        if (!HasLoader(*format)) return Fail(std::string("no decoder for ") + format->name);
        // The header alone: HEIF, AVIF and JPEG XL report the size their container declares,
        // before a byte of the picture is decoded.
        ImagePtr header(Load(src, *format, 1));
        if (!header) return Fail("unreadable image: " + VipsErrors());
        if (!WithinPixelLimit(header.get())) return Fail("image too large");
        // JPEG decodes at 1/2, 1/4 or 1/8 of its size directly: the largest step that still
        // leaves at least the preview's size.
        const double fit = std::min(double(vips_image_get_width(header.get())) / mSize,
                                    double(vips_image_get_height(header.get())) / mSize);
        header.reset();
        int shrink = 1;
        while (format == &kJpeg && shrink < 8 && fit >= shrink * 2) shrink *= 2;
        VipsImage* raw = Load(src, *format, shrink);
        if (raw == nullptr) return Fail("unreadable image: " + VipsErrors());
        ImagePtr loaded(raw);
        // Turned upright by its orientation tag (EXIF in JPEG, PNG and WebP, TIFF's own; libheif
        // and libjxl turn the picture as their formats say while decoding, and tag it upright),
        // premultiplied for the shrink, alpha kept.
        VipsImage* out = nullptr;
        if (vips_thumbnail_image(loaded.get(), &out, mSize, "height", mSize, "size", VIPS_SIZE_DOWN,
                                 nullptr) != 0)
            return Fail("cannot shrink the image: " + VipsErrors());
        // The result reads through loaded, source and input as it is computed, so it is saved
        // here, while they live; loaded is where a decode past the deadline is stopped.
        return Save(ImagePtr(out), loaded.get());
    }

    // A real video stream gives a frame; otherwise an attached picture (the cover of an MP3)
    // is the preview; otherwise there is none. FFmpeg reads the file already open and checked:
    // opening its name again would reach whatever has replaced it since, and a pipe there would
    // hold that open, beyond the interrupt callback's reach, until something wrote to it.
    bool FromMedia(Input& file) {
        if (!file.Rewind())
            return Fail("cannot read the source: " + std::string(std::strerror(errno)));
        constexpr int kReadSize = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kReadSize));
        if (buffer == nullptr) return Fail("out of memory");
        std::unique_ptr<AVIOContext, IoFree> io(avio_alloc_context(
            buffer, kReadSize, 0, &file, Input::OnAvRead, nullptr, Input::OnAvSeek));
        if (!io) {
            av_free(buffer);
            return Fail("out of memory");
        }
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) return Fail("out of memory");
        raw->pb = io.get();  // left to io: a format context does not free a reader it was given
        raw->interrupt_callback.callback = OnInterrupt;
        raw->interrupt_callback.opaque = &mDeadline;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", kMediaFormats, 0);
        // The name only weighs in the guess of the format, by its extension.
        const int rc = avformat_open_input(&raw, mName.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (rc < 0)
            return Fail("not an image, video or audio file: " + AvError(rc));  // raw is freed
        std::unique_ptr<AVFormatContext, FormatClose> format(raw);
        // Learning a stream's format can take decoding a frame of it (or of the cover picture):
        // the pixel limit holds there too. Streams found only while reading (MPEG program and
        // transport streams) keep FFmpeg's own bound of about 268 megapixels.
        std::vector<AVDictionary*> probe(format->nb_streams, nullptr);
        for (AVDictionary*& o : probe)
            av_dict_set_int(&o, "max_pixels", std::min<int64_t>(VideoPixels(), INT_MAX), 0);
        const int err = avformat_find_stream_info(format.get(), probe.data());
        for (AVDictionary*& o : probe) av_dict_free(&o);
        if (err < 0) return Fail("no stream information: " + AvError(err));

        int video = -1;
        int cover = -1;
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVStream* st = format->streams[i];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) {
                if (cover < 0) cover = static_cast<int>(i);
            } else if (video < 0) {
                video = static_cast<int>(i);
            }
        }
        if (video >= 0) return FromVideo(format.get(), video);
        if (cover >= 0) {
            const AVPacket& pic = format->streams[cover]->attached_pic;
            if (pic.data == nullptr || pic.size <= 0) return Fail("empty cover picture");
            Input cover(pic.data, size_t(pic.size), mDeadline);
            return FromImage(cover, false);
        }
        return Fail("no picture in the file");
    }

    int64_t VideoPixels() const { return std::min(mLimits.maxPixels, mLimits.maxVideoPixels); }

    bool FromVideo(AVFormatContext* format, int index) {
        AVStream* st = format->streams[index];
        const AVCodecParameters* par = st->codecpar;
        const int64_t pixels = int64_t{par->width} * par->height;
        if (par->width <= 0 || par->height <= 0 || pixels > VideoPixels())
            return Fail("video frame size refused");
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (codec == nullptr) return Fail("no decoder for the video");
        std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0)
            return Fail("cannot set up the decoder");
        decoder->thread_count = 1;  // the folder's files already run one per core
        decoder->max_pixels = std::min<int64_t>(VideoPixels(), INT_MAX);
        if (const int err = avcodec_open2(decoder.get(), codec, nullptr); err < 0)
            return Fail("cannot open the decoder: " + AvError(err));

        // A tenth into the video: the first frame is often black (a fade-in, a title).
        int64_t target = AV_NOPTS_VALUE;
        if (format->duration > 0) {
            const int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
            target = av_rescale_q(start + format->duration / 10, AV_TIME_BASE_Q, st->time_base);
            if (av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) < 0) {
                // Not seekable: the first decodable frame is taken.
                target = AV_NOPTS_VALUE;
            }
        }

        std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        std::unique_ptr<AVFrame, FrameFree> kept(av_frame_alloc());
        if (!packet || !frame || !kept) return Fail("out of memory");
        bool have = false;  // kept holds a decoded frame
        bool done = false;  // kept is at or past the target
        auto drain = [&]() {
            while (!done && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
                av_frame_unref(kept.get());
                av_frame_move_ref(kept.get(), frame.get());
                have = true;
                const int64_t ts = kept->best_effort_timestamp;
                done = target == AV_NOPTS_VALUE || ts == AV_NOPTS_VALUE || ts >= target;
            }
        };
        while (!done && !TimeUp() && av_read_frame(format, packet.get()) >= 0) {
            if (packet->stream_index == index &&
                avcodec_send_packet(decoder.get(), packet.get()) >= 0)
                drain();
            av_packet_unref(packet.get());
        }
        if (!done && !TimeUp() && avcodec_send_packet(decoder.get(), nullptr) >= 0)
            drain();  // end of file
        if (TimeUp()) return Fail("time limit reached");
        if (!have) return Fail("no video frame could be decoded");
        return FromFrame(st, kept.get());
    }

    bool FromFrame(AVStream* st, const AVFrame* frame) {
        // Displayed size: the pixel aspect ratio widens or narrows the stored frame.
        double aspect = 1.0;
        if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0)
            aspect = av_q2d(frame->sample_aspect_ratio);
        const double shownWidth = frame->width * aspect;
        const double scale = std::min({1.0, mSize / shownWidth, double(mSize) / frame->height});
        const int width = std::clamp(static_cast<int>(std::lround(shownWidth * scale)), 1, mSize);
        const int height =
            std::clamp(static_cast<int>(std::lround(frame->height * scale)), 1, mSize);

        std::unique_ptr<SwsContext, SwsFree> sws(
            sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                           width, height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
        if (!sws) return Fail("cannot convert the video frame");
        const int matrix = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(matrix),
                                 frame->color_range == AVCOL_RANGE_JPEG,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        std::vector<uint8_t> rgb(size_t(width) * height * 3);
        uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 3, 0, 0, 0};
        if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) !=
            height)
            return Fail("cannot convert the video frame");

        VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3,
                                                         VIPS_FORMAT_UCHAR);
        if (raw == nullptr) return Fail("cannot convert the video frame: " + VipsErrors());
        ImagePtr image(raw);
        VipsImage* out = nullptr;
        if (vips_copy(image.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return Fail("cannot convert the video frame: " + VipsErrors());
        image.reset(out);

        // Phones store portrait video as landscape frames plus a display rotation.
        const uint8_t* display = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
        if (display != nullptr) {
            const double clockwise =
                -av_display_rotation_get(reinterpret_cast<const int32_t*>(display));
            const int quarters = ((static_cast<int>(std::lround(clockwise / 90)) % 4) + 4) % 4;
            const VipsAngle angles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180,
                                        VIPS_ANGLE_D270};
            if (quarters != 0) {
                if (vips_rot(image.get(), &out, angles[quarters], nullptr) != 0)
                    return Fail("cannot rotate the video frame: " + VipsErrors());
                image.reset(out);
            }
        }
        return Save(std::move(image));
    }

    // sRGB, 8 bits, within the square, written as PNG to the output; the node puts it in place.
    bool Save(ImagePtr image, VipsImage* killable = nullptr) {
        VipsImage* out = nullptr;
        // An image with its own colour profile is converted from it to sRGB here, on the small
        // image. One without is taken as sRGB already: a round trip through two profiles would
        // shift its saturated colours.
        if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
            if (vips_icc_transform(image.get(), &out, "srgb", "embedded", TRUE, nullptr) != 0)
                return Fail("cannot convert the colour profile: " + VipsErrors());
            image.reset(out);
        }
        if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB) {
            if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
                return Fail("cannot convert to sRGB: " + VipsErrors());
            image.reset(out);
        }
        if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
            if (vips_cast_uchar(image.get(), &out, nullptr) != 0)
                return Fail("cannot convert to 8 bits: " + VipsErrors());
            image.reset(out);
        }
        if (vips_image_get_width(image.get()) > mSize || vips_image_get_height(image.get()) > mSize)
            return Fail("the preview came out too large");
        if (TimeUp()) return Fail("time limit reached");
        std::optional<Watchdog> watchdog;
        if (killable != nullptr) {
            try {
                watchdog.emplace(killable, mDeadline);
            } catch (const std::system_error& e) {
                return Fail(std::string("cannot start a watchdog: ") + e.what());
            }
        }

        bool ok = false;
        if (VipsTarget* target = vips_target_new_to_descriptor(mOutFd)) {  // writes through a dup
            ok = vips_pngsave_target(image.get(), target, "strip", TRUE, nullptr) == 0;
            g_object_unref(target);
        }
        if (!ok) return Fail("cannot write the preview: " + VipsErrors());
        if (TimeUp()) return Fail("time limit reached");
        return true;
    }

    const RenderLimits& mLimits;
    const std::string mName;
    const int mOutFd;
    const int mSize;
    std::string& mWhy;
    Clock::time_point mDeadline;  // read by the libraries' callbacks, never written after the start
};
}  // namespace

bool StartLibraries(const char* program, std::string& why) {
    if (VIPS_INIT(program) != 0) {
        why = "libvips does not start: " + VipsErrors();
        return false;
    }
    // The operation cache keys on file names and would keep memory held between files.
    vips_cache_set_max(0);
    // One thread: the node runs one helper per core.
    vips_concurrency_set(1);
    // No code generated at run time (liborc): it needs memory both writable and executable, or a
    // file to map twice, and neither is there in the sandbox.
    vips_vector_set_enabled(FALSE);
    // Failures reach the node through the answer; the libraries' own chatter goes nowhere.
    av_log_set_level(AV_LOG_QUIET);
    return true;
}

bool RenderThumbnail(const RenderLimits& limits, int sourceFd, const std::string& name, int outFd,
                     int size, std::string& why) {
    if (size <= 0) {
        why = "no size";
        return false;
    }
    return Render(limits, name, outFd, size, why).Run(sourceFd);
}

}  // namespace thumbnailer
