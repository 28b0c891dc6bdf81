// The decoding half of the thumbnailer: one file's preview, read from a descriptor and written as
// PNG to another, with libvips for images and FFmpeg's libraries for one frame of a video, a BMP
// picture and the cover picture of an audio file. What a file is comes from its content, not from
// its name.
// Runs in the sandboxed helper process only; the node never links these libraries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace thumbnailer {

struct RenderLimits {
    // The most pixels a source may declare; larger ones are refused from the header, before
    // anything is decoded. 16384 x 16384 (268 megapixels) is above the largest camera and phone
    // photos (200 megapixels) and ordinary panoramas; a file declaring more is a decompression
    // bomb or not worth decoding for a 96-pixel preview.
    int64_t maxPixels = int64_t{16384} * 16384;
    // The most pixels of a video frame (or any frame FFmpeg decodes to learn a stream's format).
    // A frame is decoded whole and cannot be stopped midway, so this bounds the memory and time
    // of one: 8192 x 8192 is twice the largest video format (8K, 8192 x 4320) and about 100 MB
    // decoded.
    int64_t maxVideoPixels = int64_t{8192} * 8192;
    // Wall time for one file, from the request to the written preview. FFmpeg decodes a video
    // frame in one step that cannot be stopped, so on that path the limit is checked between
    // frames; the node ends a helper that passes it.
    std::chrono::milliseconds timeLimit{10000};
};

// Starts libvips and sets what the libraries keep for the whole process: no libvips operation
// cache, one libvips thread, no run-time generated code, no FFmpeg messages. False (with why)
// when libvips does not start.
bool StartLibraries(const char* program, std::string& why);

// Reads the source from sourceFd (open, regular, read from its start; name only weighs in the
// guess of a media container by its extension) and writes a PNG within size x size to outFd,
// an empty file. False with the reason on any failure; what was written to outFd is then to be
// discarded.
bool RenderThumbnail(const RenderLimits& limits, int sourceFd, const std::string& name, int outFd,
                     int size, std::string& why);

}  // namespace thumbnailer
