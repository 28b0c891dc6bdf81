#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Sandbox.h"
#include "foundation/Log.h"
#include "platform/ThumbnailUtilsLinux.h"
#include "transfer/ThumbnailUtil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
using Rgb = std::array<int, 3>;
constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};
constexpr Rgb kClear{-1, -1, -1};  // a transparent pixel's colour is not checked

using qmtest::ReadFile;

bool IsPng(const std::string& path) {
    return ReadFile(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

// An sRGB image whose pixel at (x, y) is paint(x, y) (RGBA when alpha).
VipsImage* Paint(int width, int height, bool alpha,
                 const std::function<std::array<int, 4>(int, int)>& paint) {
    const int bands = alpha ? 4 : 3;
    std::vector<uint8_t> data(size_t(width) * height * bands);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto px = paint(x, y);
            for (int b = 0; b < bands; ++b)
                data[(size_t(y) * width + x) * bands + b] = uint8_t(px[b]);
        }
    VipsImage* raw = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands,
                                                     VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    vips_copy(raw, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(raw);
    return out;
}

// Left half red, right half blue.
VipsImage* Halves(int width, int height) {
    return Paint(width, height, false, [width](int x, int) {
        return x < width / 2 ? std::array<int, 4>{255, 0, 0, 255}
                             : std::array<int, 4>{0, 0, 255, 255};
    });
}

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
    return Be32(uint32_t(data.size())) + type + data + Be32(Crc32(type + data));
}

// A few hundred bytes that declare a 100000 x 100000 RGB image: decoded, it would take 30 GB.
std::string BombPng() {
    const std::string ihdr = Be32(100000) + Be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string idat = "\x78\x9c";  // a zlib stream of zeros, cut short
    idat += std::string(200, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) +
           PngChunk("IEND", "");
}

uint32_t GetBe32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}
void AddBe32(std::string& bytes, size_t at, uint32_t add) {
    bytes.replace(at, 4, Be32(GetBe32(bytes, at) + add));
}

// The box of the given type among the boxes from `from` to `to`, as its offset; npos if none.
size_t FindBox(const std::string& file, size_t from, size_t to, const char* type) {
    for (size_t at = from; at + 8 <= to && GetBe32(file, at) >= 8; at += GetBe32(file, at))
        if (file.compare(at + 4, 4, type) == 0) return at;
    return std::string::npos;
}

// The HEIF file as libheif writes it (meta before mdat; 16-bit item ids and 7-bit property
// indices), with an "irot" property on its primary item: shown turned `quarters` quarter turns
// counter-clockwise. Phones store portrait photos this way; libheif writes no such property. ""
// when the layout is not the one expected.
std::string WithHeifRotation(std::string file, int quarters) {
    const size_t meta = FindBox(file, 0, file.size(), "meta");
    if (meta == std::string::npos) return "";
    const size_t metaEnd = meta + GetBe32(file, meta);
    const size_t pitm = FindBox(file, meta + 12, metaEnd, "pitm");
    const size_t iloc = FindBox(file, meta + 12, metaEnd, "iloc");
    const size_t iprp = FindBox(file, meta + 12, metaEnd, "iprp");
    if (pitm == std::string::npos || iloc == std::string::npos || iprp == std::string::npos)
        return "";
    const size_t iprpEnd = iprp + GetBe32(file, iprp);
    const size_t ipco = FindBox(file, iprp + 8, iprpEnd, "ipco");
    const size_t ipma = FindBox(file, iprp + 8, iprpEnd, "ipma");
    if (ipco == std::string::npos || ipma == std::string::npos || ipma < ipco ||
        file[pitm + 8] != 0 || file[ipma + 8] != 0 || (file[ipma + 11] & 1) != 0)
        return "";
    const int primary = uint8_t(file[pitm + 12]) << 8 | uint8_t(file[pitm + 13]);
    const size_t ipcoEnd = ipco + GetBe32(file, ipco);
    int properties = 0;
    for (size_t at = ipco + 8; at < ipcoEnd; at += GetBe32(file, at)) ++properties;
    const std::string irot = Be32(9) + "irot" + char(quarters & 3);
    const uint32_t grown = uint32_t(irot.size()) + 1;  // and one association

    // Item locations past the meta box move with it (version 0, 32-bit or no fields).
    const int offsetSize = uint8_t(file[iloc + 12]) >> 4, lengthSize = file[iloc + 12] & 0x0F,
              baseSize = uint8_t(file[iloc + 13]) >> 4;
    if (file[iloc + 8] != 0 || (offsetSize | lengthSize | baseSize | 4) != 4) return "";
    const int items = uint8_t(file[iloc + 14]) << 8 | uint8_t(file[iloc + 15]);
    size_t at = iloc + 16;
    for (int i = 0; i < items; ++i) {
        const size_t base = at + 4;
        const uint32_t baseOffset = baseSize ? GetBe32(file, base) : 0;
        if (baseSize && baseOffset >= metaEnd) AddBe32(file, base, grown);
        at = base + size_t(baseSize);
        const int extents = uint8_t(file[at]) << 8 | uint8_t(file[at + 1]);
        at += 2;
        for (int e = 0; e < extents; ++e, at += size_t(offsetSize + lengthSize))
            if (offsetSize && baseOffset < metaEnd && baseOffset + GetBe32(file, at) >= metaEnd)
                AddBe32(file, at, grown);
    }
    // The association, then the property, from the back so that offsets stay right.
    const int entries = int(GetBe32(file, ipma + 12));
    at = ipma + 16;
    bool associated = false;
    for (int i = 0; i < entries; ++i) {
        const int item = uint8_t(file[at]) << 8 | uint8_t(file[at + 1]);
        const int count = uint8_t(file[at + 2]);
        if (item == primary) {
            file[at + 2] = char(count + 1);
            file.insert(at + 3 + size_t(count), 1, char(0x80 | (properties + 1)));  // essential
            associated = true;
            break;
        }
        at += 3 + size_t(count);
    }
    if (!associated) return "";
    AddBe32(file, ipma, 1);
    file.insert(ipcoEnd, irot);
    AddBe32(file, ipco, uint32_t(irot.size()));
    AddBe32(file, iprp, grown);
    AddBe32(file, meta, grown);
    return file;
}

// The generator's limits with the helper of the build tree.
ThumbnailUtilsLinux::Limits TestLimits() {
    ThumbnailUtilsLinux::Limits limits;
    limits.helperPath = QM_THUMBNAILER;
    return limits;
}

// The processes whose parent is this one, reaped or not: the helpers.
std::vector<pid_t> Children() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');  // the command name may hold blanks
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == ::getpid())
            out.push_back(std::stoi(name));
    }
    return out;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// How far the peak resident size of the one helper running rose while run ran, in KiB; -1 where
// there is not exactly one, or the kernel cannot start its peak again from its current size.
long PeakRiseKb(const std::function<void()>& run) {
    const std::vector<pid_t> helpers = Children();
    if (helpers.size() != 1) {
        run();
        return -1;
    }
    const pid_t helper = helpers[0];
    const bool reset =
        bool(std::ofstream("/proc/" + std::to_string(helper) + "/clear_refs") << "5");
    const long before = StatusKb(helper, "VmRSS");
    run();
    return reset && before > 0 ? StatusKb(helper, "VmHWM") - before : -1;
}

// Every log line written while it lives.
class LogLines {
public:
    LogLines() {
        Log::SetSink([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mText += std::string(line) + "\n";
        });
    }
    ~LogLines() { Log::SetSink({}); }
    std::string Text() {
        std::lock_guard lock(mMutex);
        return mText;
    }

private:
    std::mutex mMutex;
    std::string mText;
};

struct Probe {
    double x, y;  // fraction of width and height
    Rgb colour;
    int alpha = -1;  // -1: not checked
};
}  // namespace

class ThumbnailUtilsLinuxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new qmtest::TempDir;
        ASSERT_FALSE(dir->path().empty());
        ASSERT_EQ(VIPS_INIT("platform_tests"), 0);  // for the fixtures
        // Test faults for the helpers of this process: sources named "qmtest-..." only.
        fs::create_directories(At("sandbox"));
        ::setenv("QM_THUMBNAILER_TEST", At("sandbox").c_str(), 1);
        Make();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static std::string At(const std::string& name) { return *dir / name; }

    static void Save(VipsImage* image, const std::string& name, const char* saver) {
        int rc = -1;
        const std::string path = At(name);
        if (std::string(saver) == "jpeg") rc = vips_jpegsave(image, path.c_str(), "Q", 90, nullptr);
        if (std::string(saver) == "png")
            rc = vips_pngsave(image, path.c_str(), "compression", 1, nullptr);
        if (std::string(saver) == "gif") rc = vips_gifsave(image, path.c_str(), nullptr);
        if (std::string(saver) == "tiff") rc = vips_tiffsave(image, path.c_str(), nullptr);
        if (std::string(saver) == "jxl") rc = vips_jxlsave(image, path.c_str(), nullptr);
        g_object_unref(image);
        ASSERT_EQ(rc, 0) << name << ": " << vips_error_buffer();
    }

    static void Ffmpeg(const std::string& args) {
        const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void Make() {
        // Stored as 400 x 200, shown turned a quarter clockwise: the red half on top.
        VipsImage* oriented = Halves(400, 200);
        vips_image_set_int(oriented, "orientation", 6);
        Save(oriented, "oriented.jpg", "jpeg");
        Save(Paint(200, 100, true,
                   [](int x, int) {
                       return x < 100 ? std::array<int, 4>{255, 0, 0, 0}
                                      : std::array<int, 4>{0, 0, 255, 255};
                   }),
             "alpha.png", "png");
        Save(Halves(120, 60), "halves.gif", "gif");
        Save(Halves(300, 150), "png-content.jpg", "png");
        Save(Halves(10, 6), "tiny.png", "png");
        VipsImage* srgb = Halves(200, 100);
        VipsImage* p3 = nullptr;
        ASSERT_EQ(vips_icc_transform(srgb, &p3, "p3", "input_profile", "srgb", nullptr), 0)
            << vips_error_buffer();
        g_object_unref(srgb);
        Save(p3, "p3.jpg", "jpeg");
        VipsImage* halves = Halves(200, 100);
        VipsImage* cmyk = nullptr;
        ASSERT_EQ(vips_colourspace(halves, &cmyk, VIPS_INTERPRETATION_CMYK, nullptr), 0)
            << vips_error_buffer();
        Save(cmyk, "cmyk.jpg", "jpeg");
        VipsImage* deep = nullptr;
        ASSERT_EQ(vips_colourspace(halves, &deep, VIPS_INTERPRETATION_RGB16, nullptr), 0)
            << vips_error_buffer();
        Save(deep, "16bit.png", "png");
        g_object_unref(halves);
        Save(Paint(64, 64, false,
                   [](int, int) {
                       return std::array<int, 4>{0, 255, 0, 255};
                   }),
             "cover.png", "png");
        // Noise, so that the second half of the file carries image data.
        Save(Paint(400, 300, false,
                   [](int x, int y) {
                       const int v = (x * 7919 + y * 104729) % 251;
                       return std::array<int, 4>{v, 255 - v, (v * 3) % 256, 255};
                   }),
             "noise.jpg", "jpeg");
        const std::string noise = ReadFile(At("noise.jpg"));
        std::ofstream(At("truncated.jpg"), std::ios::binary) << noise.substr(0, noise.size() / 2);
        std::ofstream(At("bomb.png"), std::ios::binary) << BombPng();
        // The same noise declaring 60000 x 60000 pixels (3.6 gigapixels) in its frame header.
        std::string bomb = noise;
        const size_t sof = bomb.find("\xFF\xC0");
        ASSERT_NE(sof, std::string::npos);
        bomb.replace(sof + 5, 4, "\xEA\x60\xEA\x60");  // after marker, length and precision
        std::ofstream(At("bomb.jpg"), std::ios::binary) << bomb;
        // A video of frames that each declare 100000 x 100000 pixels, as bomb.png does.
        Ffmpeg("-i " + At("tiny.png") + " -c copy " + At("bomb.mkv"));
        std::string video = ReadFile(At("bomb.mkv"));
        for (size_t at = video.find("IHDR"); at != std::string::npos;
             at = video.find("IHDR", at + 1))
            video.replace(at + 4, 8, Be32(100000) + Be32(100000));
        std::ofstream(At("bomb.mkv"), std::ios::binary) << video;
        std::ofstream(At("empty.jpg"), std::ios::binary);
        // Images libvips reads, but not among the formats accepted.
        std::ofstream(At("svg-content.jpg"), std::ios::binary)
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\">"
               "<rect width=\"200\" height=\"100\" fill=\"red\"/></svg>\n";
        std::ofstream(At("ppm-content.png"), std::ios::binary) << "P6\n4 2\n255\n"
                                                               << std::string(4 * 2 * 3, '\x7F');
        fs::create_directories(At("folder.jpg"));

        // Two seconds: black at first (as after a fade-in), then red | blue.
        Ffmpeg(
            "-f lavfi -i color=c=black:s=160x120:r=25:d=0.12 -f lavfi -i "
            "color=c=red:s=80x120:r=25:d=1.88 "
            "-f lavfi -i color=c=blue:s=80x120:r=25:d=1.88 "
            "-filter_complex \"[1][2]hstack[h];[0][h]concat=n=2:v=1:a=0\" -c:v mpeg4 -q:v 3 -g "
            "25 " +
            At("video.mp4"));
        // The same frames stored landscape with a display rotation, as phones record portrait.
        Ffmpeg("-i " + At("video.mp4") + " -c copy -metadata:s:v:0 rotate=90 " +
               At("portrait.mov"));
        Ffmpeg("-f lavfi -i sine=d=1 -i " + At("cover.png") +
               " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic -id3v2_version "
               "3 " +
               At("cover.mp3"));
        Ffmpeg("-f lavfi -i sine=d=1 -c:a libmp3lame " + At("nocover.mp3"));
        Ffmpeg("-f lavfi -i sine=d=1 -c:a aac " + At("audio-only.mp4"));

        // The formats phones and cameras write, each stored as 400 x 200 and shown turned a
        // quarter clockwise where the format can say so: the red half on top.
        VipsImage* tiff = Halves(400, 200);
        vips_image_set_int(tiff, "orientation", 6);
        Save(tiff, "oriented.tif", "tiff");
        // HEIF through the command-line tool: its HEVC encoder leaves memory behind that would
        // fail this process's leak check.
        Save(Halves(400, 200), "upright.png", "png");
        for (const char* format : {"heic", "avif"}) {
            const std::string upright = std::string("upright.") + format;
            const std::string command = "vips heifsave " + At("upright.png") + " " + At(upright) +
                                        " --compression " + (format[1] == 'e' ? "hevc" : "av1");
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            // Three quarter turns counter-clockwise.
            const std::string turned = WithHeifRotation(ReadFile(At(upright)), 3);
            ASSERT_FALSE(turned.empty()) << format;
            std::ofstream(At(std::string("oriented.") + format), std::ios::binary) << turned;
        }
        // Its image declaring 20000 x 20000 pixels (400 megapixels) in its container.
        std::string heifBomb = ReadFile(At("upright.heic"));
        const size_t ispe = heifBomb.find("ispe");
        ASSERT_NE(ispe, std::string::npos);
        heifBomb.replace(ispe + 8, 8, Be32(20000) + Be32(20000));  // after the version and flags
        std::ofstream(At("bomb.heic"), std::ios::binary) << heifBomb;
        if (vips_type_find("VipsOperation", "jxlload_source") != 0)
            Save(Halves(400, 200), "halves.jxl", "jxl");
        Save(Halves(300, 150), "halves-source.png", "png");
        Ffmpeg("-i " + At("halves-source.png") + " " + At("halves.bmp"));
        // Phones' video codecs: HEVC in .mov, stored landscape with a display rotation, and VP9.
        Ffmpeg("-i " + At("video.mp4") + " -c:v libx265 -x265-params log-level=error -tag:v hvc1 " +
               At("hevc.mp4"));
        Ffmpeg("-i " + At("hevc.mp4") + " -c copy -metadata:s:v:0 rotate=90 " + At("hevc.mov"));
        Ffmpeg("-i " + At("video.mp4") + " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 " +
               At("vp9.webm"));
    }

    // The fixtures, made once for the suite.
    static qmtest::TempDir* dir;
};
qmtest::TempDir* ThumbnailUtilsLinuxTest::dir = nullptr;

TEST_F(ThumbnailUtilsLinuxTest, FixturesGiveABoundedPngOrNoFile) {
    struct Case {
        const char* source;
        int width, height;  // 0: no file expected
        std::vector<Probe> probes;
        // Declares more pixels than the limit: refused from its header, before anything is
        // decoded, so in little memory.
        bool bomb = false;
    };
    const Case cases[] = {
        {"oriented.jpg", 48, 96, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
        {"alpha.png", 96, 48, {{0.25, 0.5, kClear, 0}, {0.75, 0.5, kBlue, 255}}},
        {"halves.gif", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"png-content.jpg", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"tiny.png", 10, 6, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},    // never enlarged
        {"video.mp4", 96, 72, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},  // past the black start
        // Turned as players turn it: the right (blue) half on top.
        {"portrait.mov", 72, 96, {{0.5, 0.2, kBlue}, {0.5, 0.8, kRed}}},
        // Stored in Display P3 with the profile embedded: shown in sRGB, pure red is pure red.
        {"p3.jpg", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        // Print colours and 16 bits per channel come out as 8-bit sRGB.
        {"cmyk.jpg", 96, 48, {{0.2, 0.5, kRed}}},  // sRGB's pure blue is outside print colours
        {"16bit.png", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"oriented.tif", 48, 96, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
        {"oriented.heic", 48, 96, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
        {"oriented.avif", 48, 96, {{0.5, 0.2, kRed}, {0.5, 0.8, kBlue}}},
        {"upright.heic", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"halves.jxl", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"halves.bmp", 96, 48, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"hevc.mov", 72, 96, {{0.5, 0.2, kBlue}, {0.5, 0.8, kRed}}},
        {"vp9.webm", 96, 72, {{0.2, 0.5, kRed}, {0.8, 0.5, kBlue}}},
        {"cover.mp3", 64, 64, {{0.5, 0.5, kGreen}}},
        {"nocover.mp3", 0, 0, {}},
        {"audio-only.mp4", 0, 0, {}},
        {"truncated.jpg", 0, 0, {}},
        {"bomb.png", 0, 0, {}, true},
        {"bomb.jpg", 0, 0, {}, true},
        {"bomb.mkv", 0, 0, {}, true},
        {"bomb.heic", 0, 0, {}, true},
        {"empty.jpg", 0, 0, {}},
        {"svg-content.jpg", 0, 0, {}},
        {"ppm-content.png", 0, 0, {}},
        {"gone.jpg", 0, 0, {}},
        {"folder.jpg", 0, 0, {}},
    };
    ThumbnailUtilsLinux::Limits limits = TestLimits();
    limits.timeLimit = std::chrono::seconds(5);
    limits.maxHelpers = 1;  // the one helper whose memory is measured
    ThumbnailUtilsLinux generator(limits);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // A libvips without JPEG XL makes no such fixture, and reads none.
        if (std::string(c.source) == "halves.jxl" && !fs::exists(At(c.source))) continue;
        const std::string out =
            At(std::string("out/") + c.source + "/x_thumb.png");  // its folder is made
        const auto t0 = Clock::now();
        bool made = false;
        const long rise =
            PeakRiseKb([&] { made = generator.generateThumbnailForFile(At(c.source), out, 96); });
        // Refused files are refused early, not at the time limit.
        EXPECT_LT(Clock::now() - t0, c.width > 0 ? limits.timeLimit : std::chrono::seconds(1));
        if (c.bomb) {
            EXPECT_GE(rise, 0);
            EXPECT_LT(rise, 32 * 1024) << "KiB";
        }
        EXPECT_EQ(made, c.width > 0);
        EXPECT_EQ(fs::exists(out), c.width > 0);
        if (c.width == 0) {
            const std::string folder = fs::path(out).parent_path();
            EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));  // no temporary file left
            continue;
        }
        if (!made) continue;
        EXPECT_TRUE(IsPng(out));
        VipsImage* image = vips_image_new_from_file(out.c_str(), nullptr);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(vips_image_get_width(image), c.width);
        EXPECT_EQ(vips_image_get_height(image), c.height);
        // Shared with contacts: no camera metadata (place, time, device) travels with a preview.
        EXPECT_EQ(vips_image_get_typeof(image, "exif-data"), 0u);
        EXPECT_EQ(vips_image_get_format(image), VIPS_FORMAT_UCHAR);
        EXPECT_EQ(vips_image_get_typeof(image, "xmp-data"), 0u);
        for (const auto& p : c.probes) {
            double* px = nullptr;
            int n = 0;
            const int x = int(p.x * vips_image_get_width(image)),
                      y = int(p.y * vips_image_get_height(image));
            ASSERT_EQ(vips_getpoint(image, &px, &n, x, y, nullptr), 0);
            ASSERT_GE(n, 3);
            for (int b = 0; b < 3 && p.colour[0] >= 0; ++b)
                EXPECT_NEAR(px[b], p.colour[b], 60) << "band " << b << " at " << x << "," << y;
            if (p.alpha >= 0) {
                EXPECT_EQ(n, 4);
                if (n == 4) {
                    EXPECT_NEAR(px[3], p.alpha, 10);
                }
            }
            g_free(px);
        }
        g_object_unref(image);
    }
}

TEST_F(ThumbnailUtilsLinuxTest, ALongDecodeStopsAtTheTimeLimit) {
    // 100 megapixels in a small file: decoding them takes far longer than the limit below.
    VipsImage* big = nullptr;
    ASSERT_EQ(vips_black(&big, 10000, 10000, "bands", 3, nullptr), 0);
    VipsImage* srgb = nullptr;
    vips_copy(big, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(big);
    Save(srgb, "big.png", "png");
    // A video followed by a terabyte of zeros (sparse: nothing is written), in which the demuxer
    // looks for the start of a next packet that never comes.
    Ffmpeg("-f lavfi -i color=c=red:s=160x120:r=25:d=0.2 -c:v mpeg2video -f mpeg " +
           At("endless.mpg"));
    fs::resize_file(At("endless.mpg"), uintmax_t{1} << 40);
    const auto run = [&](const char* source, std::chrono::milliseconds limit, const char* out) {
        ThumbnailUtilsLinux::Limits limits = TestLimits();
        limits.timeLimit = limit;
        ThumbnailUtilsLinux generator(limits);
        const auto t0 = Clock::now();
        const bool made = generator.generateThumbnailForFile(At(source), At(out), 96);
        EXPECT_EQ(made, fs::exists(At(out)));
        return std::make_pair(made, Clock::now() - t0);
    };
    const auto [whole, wholeTime] = run("big.png", std::chrono::seconds(60), "out/big/whole.png");
    EXPECT_TRUE(whole);
    const auto [cut, cutTime] = run("big.png", std::chrono::milliseconds(30), "out/big/cut.png");
    EXPECT_FALSE(cut);
    EXPECT_LT(cutTime, wholeTime / 2);  // stopped during the decode, not after it
    const auto [endless, endlessTime] =
        run("endless.mpg", std::chrono::milliseconds(300), "out/big/endless.png");
    EXPECT_FALSE(endless);
    // Stopped at the limit: scanning the file to its end would take many minutes.
    EXPECT_LT(endlessTime, std::chrono::milliseconds(300) + std::chrono::seconds(1));
    EXPECT_EQ(std::distance(fs::directory_iterator(At("out/big")), fs::directory_iterator()), 1);
}

TEST_F(ThumbnailUtilsLinuxTest, MediaOverThePixelLimitIsRefusedBeforeItIsDecoded) {
    // 36 megapixels of black as PNG: under a megabyte on disk, 108 MB once decoded.
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, 6000, 6000, "bands", 3, nullptr), 0);
    VipsImage* srgb = nullptr;
    vips_copy(black, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(black);
    Save(srgb, "large.png", "png");
    Ffmpeg("-i " + At("large.png") + " -c copy " + At("large.mkv"));
    Ffmpeg("-f lavfi -i sine=d=1 -i " + At("large.png") +
           " -map 0 -map 1 -c:a libmp3lame -c:v copy -disposition:v attached_pic " +
           At("large-cover.mp3"));
    const std::string heif = "vips heifsave " + At("large.png") + " " + At("large.heic");
    ASSERT_EQ(std::system(heif.c_str()), 0) << heif;
    ThumbnailUtilsLinux::Limits limits = TestLimits();
    limits.maxPixels = 1000 * 1000;
    {
        ThumbnailUtilsLinux generator(limits);
        // A helper running already, whose peak is measured.
        ASSERT_TRUE(generator.generateThumbnailForFile(At("tiny.png"), At("out/warm.png"), 96));
        for (const char* source : {"large.mkv", "large-cover.mp3", "large.heic"}) {
            SCOPED_TRACE(source);
            const std::string out = At(std::string("out/") + source + ".png");
            bool made = true;
            const long rise =
                PeakRiseKb([&] { made = generator.generateThumbnailForFile(At(source), out, 96); });
            EXPECT_FALSE(made);
            EXPECT_FALSE(fs::exists(out));
            EXPECT_GE(rise, 0);
            EXPECT_LT(rise, 32 * 1024) << "KiB";
        }
    }
    // Refused for its size alone: under a limit it is within, the same file gives a preview.
    ThumbnailUtilsLinux::Limits roomy = TestLimits();  // the default pixel limits take 36 MP
    roomy.timeLimit = std::chrono::seconds(60);  // decoding them whole is slow on a loaded machine
    ThumbnailUtilsLinux unlimited(roomy);
    for (const char* source : {"large.mkv", "large-cover.mp3", "large.heic"}) {
        SCOPED_TRACE(source);
        const std::string out = At(std::string("out/") + source + ".png");
        EXPECT_TRUE(unlimited.generateThumbnailForFile(At(source), out, 96));
        EXPECT_TRUE(fs::exists(out));
    }
}

TEST_F(ThumbnailUtilsLinuxTest, AMediaFileIsReadThroughTheOpenThatWasChecked) {
    // Opening the name again would reach whatever has replaced the file since it was checked: a
    // pipe put there holds that open, past any time limit, until something writes to it.
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(events, 0);
    // Reads are watched too: the kernel merges an event into an identical one just before it.
    ASSERT_GE(::inotify_add_watch(events, At("video.mp4").c_str(), IN_OPEN | IN_ACCESS), 0);
    ThumbnailUtilsLinux generator(TestLimits());
    EXPECT_TRUE(generator.generateThumbnailForFile(At("video.mp4"), At("out/opens.png"), 96));
    int opens = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += (e->mask & IN_OPEN) != 0;
            at += ssize_t(sizeof(inotify_event)) + e->len;
        }
    ::close(events);
    EXPECT_EQ(opens, 1);
}

TEST_F(ThumbnailUtilsLinuxTest, CollectionFolderWithRealFiles) {
    const std::string coll = At("collection");
    fs::create_directories(coll + "/sub");
    fs::copy_file(At("oriented.jpg"), coll + "/photo.JPG");
    fs::copy_file(At("alpha.png"), coll + "/b.png");
    fs::copy_file(At("cover.mp3"), coll + "/song.mp3");
    std::ofstream(coll + "/paper.pdf") << "%PDF-1.4\n";
    const auto file = [&](const char* id, const char* name) {
        return nlohmann::json{{"fileId", id}, {"type", "file"}, {"name", name}, {"path", coll}};
    };
    const nlohmann::json node = {
        {"fileId", "C"},
        {"type", "folder"},
        {"path", coll},
        {"children",
         {file("7", "photo.JPG"), file("8", "b.png"), file("9", "song.mp3"),
          file("10", "paper.pdf"),
          nlohmann::json{
              {"fileId", "S"}, {"type", "folder"}, {"name", "sub"}, {"path", coll + "/sub"}}}}};
    ThumbnailUtilsLinux generator(TestLimits());
    fs::create_directories(At("work"));
    const std::string dest = At("work/C_thumb");
    EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, node, "C", dest), dest);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dest)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"7_thumb.JPG", "8_thumb.png", "9_thumb.png"}));
    for (const auto& n : names) EXPECT_TRUE(IsPng(dest + "/" + n)) << n;
}

// A helper that crashes, hangs, or tries to reach the network or to write beside its output (the
// test faults of the helper, chosen by the source's name): the file gets no preview, the answer
// comes within the time limit, nothing is left behind, and the next file is rendered.
TEST_F(ThumbnailUtilsLinuxTest, AFailingHelperCostsItsFileOnly) {
    const std::string box = At("sandbox");
    // What the faults aim at: a Unix and a TCP listener, and a file to change.
    const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un unixAddr{};
    unixAddr.sun_family = AF_UNIX;
    std::snprintf(unixAddr.sun_path, sizeof unixAddr.sun_path, "%s/listen.sock", box.c_str());
    ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&unixAddr), sizeof unixAddr), 0);
    ASSERT_EQ(::listen(local, 4), 0);
    const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in inetAddr{};
    inetAddr.sin_family = AF_INET;
    inetAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof inetAddr;
    ASSERT_EQ(::bind(inet, reinterpret_cast<sockaddr*>(&inetAddr), sizeof inetAddr), 0);
    ASSERT_EQ(::listen(inet, 4), 0);
    ASSERT_EQ(::getsockname(inet, reinterpret_cast<sockaddr*>(&inetAddr), &length), 0);
    std::ofstream(box + "/port") << ntohs(inetAddr.sin_port);
    std::ofstream(box + "/victim") << "kept";

    struct Case {
        const char* fault;
        bool helperEnds;                  // killed or crashed, rather than refused and going on
        std::vector<std::string> logged;  // what the helper reported, or how it ended
    };
    const Case cases[] = {
        {"abort", true, {"ended by signal Aborted"}},
        {"hang", true, {"passed the time limit and was ended"}},
        {"socket",
         false,
         {"unix socket refused (Operation not permitted)",
          "inet socket refused (Operation not permitted)"}},
        {"write-outside",
         false,
         {"open refused", "open victim refused", "rename refused", "unlink refused",
          "mkdir refused"}},
    };
    ThumbnailUtilsLinux::Limits limits = TestLimits();
    limits.timeLimit = std::chrono::seconds(2);
    limits.maxHelpers = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string source = At(std::string("qmtest-") + c.fault + ".png");
        fs::copy_file(At("tiny.png"), source, fs::copy_options::overwrite_existing);
        const std::string folder = At(std::string("out/fault-") + c.fault);
        LogLines log;
        ThumbnailUtilsLinux generator(limits);
        const auto t0 = Clock::now();
        EXPECT_FALSE(generator.generateThumbnailForFile(source, folder + "/x_thumb.png", 96));
        EXPECT_LT(Clock::now() - t0,
                  limits.timeLimit + ThumbnailUtilsLinux::kGrace + std::chrono::seconds(1));
        EXPECT_TRUE(fs::is_empty(folder));                     // no preview and no temporary file
        EXPECT_EQ(Children().size(), c.helperEnds ? 0u : 1u);  // a crashed helper is reaped
        for (const auto& text : c.logged)
            EXPECT_NE(log.Text().find(text), std::string::npos) << text;
        EXPECT_LT(::accept(local, nullptr, nullptr), 0);
        EXPECT_LT(::accept(inet, nullptr, nullptr), 0);
        EXPECT_EQ(ReadFile(box + "/victim"), "kept");
        for (const char* made : {"outside", "renamed", "made"})
            EXPECT_FALSE(fs::exists(box + "/" + made)) << made;

        EXPECT_TRUE(generator.generateThumbnailForFile(At("tiny.png"), folder + "/next.png", 96));
        EXPECT_TRUE(IsPng(folder + "/next.png"));
        EXPECT_EQ(Children().size(), 1u);
    }
    ::close(local);
    ::close(inet);
    EXPECT_TRUE(Children().empty());  // ended with their generator
}

TEST_F(ThumbnailUtilsLinuxTest, IdleHelpersEndAndTheNextFileStartsAFreshOne) {
    ThumbnailUtilsLinux::Limits limits = TestLimits();
    limits.idleTime = std::chrono::milliseconds(200);
    ThumbnailUtilsLinux generator(limits);
    // A descriptor of the node's without close-on-exec (as a library's socket may be) does not
    // reach the helper.
    const int opened = ::open(At("tiny.png").c_str(), O_RDONLY);
    const int leaked = ::fcntl(opened, F_DUPFD, 100);  // not the number the helper's socket takes
    ::close(opened);
    ASSERT_GE(leaked, 0);
    ASSERT_TRUE(generator.generateThumbnailForFile(At("tiny.png"), At("out/idle/1.png"), 96));
    ::close(leaked);
    const std::vector<pid_t> first = Children();
    ASSERT_EQ(first.size(), 1u);
    const std::string fds = "/proc/" + std::to_string(first[0]) + "/fd";
    for (const auto& e : fs::directory_iterator(fds))
        EXPECT_NE(fs::read_symlink(e.path()), fs::path(At("tiny.png"))) << e.path();
    // Confined: no new privileges, a seccomp filter, no core files, bounded output and memory.
    const std::string proc = "/proc/" + std::to_string(first[0]);
    const std::string status = ReadFile(proc + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos);
    const std::string rlimits = ReadFile(proc + "/limits");
    EXPECT_NE(rlimits.find("Max core file size        0 "), std::string::npos) << rlimits;
    EXPECT_NE(rlimits.find("Max file size             16777216 "), std::string::npos) << rlimits;
#ifndef __SANITIZE_ADDRESS__  // the sanitizers' shadow memory takes no address-space limit
    EXPECT_NE(rlimits.find("Max address space         " + std::to_string(limits.memoryBytes)),
              std::string::npos)
        << rlimits;
#endif
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!Children().empty() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Children().empty());
    ASSERT_TRUE(generator.generateThumbnailForFile(At("tiny.png"), At("out/idle/2.png"), 96));
    EXPECT_EQ(Children().size(), 1u);
    EXPECT_NE(Children(), first);
}
