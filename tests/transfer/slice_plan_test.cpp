// The slicing of a transfer and the header sent before its first slice.
#include <gtest/gtest.h>

#include "transfer/WebRtcChannel.h"

TEST(SlicePlan, SlicesAndTheHeaderOfEachSize) {
    struct Case {
        uint64_t fileSize, startByte;
        uint64_t sliceSize;
        int chunks;
        bool last;  // the header says the first slice is the last
    };
    const Case cases[] = {
        {1, 0, 1, 1, true},
        {262143, 0, 262143, 1, true},
        {262144, 0, 262144, 1, true},
        {262145, 0, 262144, 2, false},
        {64ull << 20, 0, 262144, 256, false},
        {2000, 1000, 2000, 1, true},  // a range 1000-1999: "filesize" is its last byte + 1
    };
    for (const auto& c : cases) {
        FileInfo info;
        info.fileSize = c.fileSize;
        info.startByte = c.startByte;
        info.fileId = "f1";
        info.fileName = "a.bin";
        WebRtcChannel::PlanSlices(info);
        EXPECT_EQ(info.sliceSize, c.sliceSize) << c.fileSize;
        EXPECT_EQ(info.chunks, c.chunks) << c.fileSize;
        const auto header = WebRtcChannel::FileHeader(info);
        EXPECT_EQ(header["last"], c.last) << c.fileSize;
        EXPECT_EQ(header["first"], true);
        EXPECT_EQ(header["type"], "file");
        EXPECT_EQ(header["filesize"], c.fileSize);
        EXPECT_EQ(header["startByte"], c.startByte);
        EXPECT_EQ(header["chunks"], c.chunks);
        EXPECT_FALSE(header.contains("internal_file"));
    }
}
