// The thumbnail generator on Linux, in process: libvips for images, FFmpeg's libraries for one
// frame of a video and for the cover picture of an audio file. What a file is comes from its
// content, not from its name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/ThumbnailUtil.h"

class ThumbnailUtilsLinux : public ThumbnailGenerator {
public:
    struct Limits {
        // The most pixels a source may declare; larger ones are refused from the header, before
        // anything is decoded. 16384 x 16384 (268 megapixels) is above the largest camera and
        // phone photos (200 megapixels) and ordinary panoramas; a file declaring more is a
        // decompression bomb or not worth decoding for a 96-pixel preview.
        int64_t maxPixels = int64_t{16384} * 16384;
        // The most pixels of a video frame (or any frame FFmpeg decodes to learn a stream's
        // format). A frame is decoded whole and cannot be stopped midway, so this bounds the
        // memory and time of one: 8192 x 8192 is twice the largest video format (8K, 8192 x 4320)
        // and about 100 MB decoded.
        int64_t maxVideoPixels = int64_t{8192} * 8192;
        // Wall time for one file, from opening it to the rename of the result: a peer waits for
        // the whole folder, so a hostile or pathological file must not hold it for long. FFmpeg
        // decodes a video frame in one step that cannot be stopped, so on that path the limit is
        // checked between frames and may be passed by the decoding and scaling of one frame (of at
        // most maxVideoPixels).
        std::chrono::milliseconds timeLimit{10000};
    };

    // Starts libvips (once per process; it cannot be restarted, so it is never shut down) and
    // sets what the libraries keep for the whole process: no libvips operation cache, one
    // libvips thread per file, and no FFmpeg messages on stderr.
    ThumbnailUtilsLinux();
    explicit ThumbnailUtilsLinux(Limits limits);

    bool generateThumbnailForFile(const std::string& source, const std::string& destPath,
                                  int size) override;

private:
    Limits mLimits;
    bool mReady = false;  // libvips started
};
