// The thumbnail generator on Linux. The node decodes no media itself: each file goes to a
// sandboxed helper process (quillmere-thumbnailer, libvips and FFmpeg) as an open read-only
// descriptor, with an open output file beside the destination; the helper writes the PNG and
// answers, and the preview is renamed into place here. Helpers start on demand, one per file
// rendered at the same time up to one per core, and end after they have been idle a while. A
// helper that crashes, passes the time limit or is killed costs its file's preview only: it is
// ended and the next file starts a fresh one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thumbnailer/ThumbnailRender.h"
#include "transfer/ThumbnailUtil.h"

class ThumbnailUtilsLinux : public ThumbnailGenerator {
public:
    struct Limits {
        // The most pixels a source, and a video frame, may declare (see RenderLimits).
        int64_t maxPixels = thumbnailer::RenderLimits{}.maxPixels;
        int64_t maxVideoPixels = thumbnailer::RenderLimits{}.maxVideoPixels;
        // Wall time for one file, from handing it to a helper to the rename of the result (a wait
        // for a helper that other folders' files hold does not count): a peer waits for
        // the whole folder, so a hostile or pathological file must not hold it for long. The
        // helper stops itself at this limit where the libraries let it; one that has not
        // answered kGrace later is killed.
        std::chrono::milliseconds timeLimit = thumbnailer::RenderLimits{}.timeLimit;  // 10 s
        // A helper's address space: a few 8K video frames with their reference frames, the
        // libraries and their threads fit; a decoder that runs away does not take the machine.
        uint64_t memoryBytes = uint64_t{2} << 30;
        // How long an idle helper waits for the next file before it is ended: the files of one
        // folder follow each other at once, and a folder asked again soon reuses them.
        std::chrono::milliseconds idleTime{5000};
        // The most helpers at once; 0: one per core, as ThumbnailUtil runs one file per core.
        unsigned maxHelpers = 0;
        // The helper's program; empty: beside this program (a build tree), else in the package's
        // folder for helpers relative to it.
        std::string helperPath;
    };
    // How long past the time limit a helper may take to answer before it is killed.
    static constexpr std::chrono::milliseconds kGrace{1000};

    ThumbnailUtilsLinux();
    explicit ThumbnailUtilsLinux(Limits limits);
    ~ThumbnailUtilsLinux() override;  // ends every helper
    ThumbnailUtilsLinux(const ThumbnailUtilsLinux&) = delete;
    ThumbnailUtilsLinux& operator=(const ThumbnailUtilsLinux&) = delete;

    bool generateThumbnailForFile(const std::string& source, const std::string& destPath,
                                  int size) override;

    class Helper;

private:
    std::unique_ptr<Helper> Acquire();
    void Release(std::unique_ptr<Helper> helper);
    void EndIdle();  // the reaper thread's body

    Limits mLimits;
    std::string mProgram;  // the helper's path, "" when none was found
    std::mutex mMutex;
    std::condition_variable mChanged;            // a helper came back, or the generator ends
    std::vector<std::unique_ptr<Helper>> mIdle;  // the most recently used last
    unsigned mRunning = 0;                       // helpers started and not ended, idle or busy
    unsigned mMax = 1;
    bool mStopping = false;
    std::thread mReaper;  // last: starts once the members it uses exist
};
