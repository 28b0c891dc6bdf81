// The slicing of a transfer and the header sent before its first slice.
#include <gtest/gtest.h>

#include "transfer/FileSender.h"
#include "transfer/PeerMessages.h"

TEST(SlicePlan, SlicesAndTheHeaderOfEachSize) {
    struct Case {
        uint64_t end, start;  // end: one past the last byte
        uint64_t sliceSize;
        uint64_t chunks;
        bool last;  // the header says the first slice is the last
    };
    const Case cases[] = {
        {1, 0, 1, 1, true},
        {262143, 0, 262143, 1, true},
        {262144, 0, 262144, 1, true},
        {262145, 0, 262144, 2, false},
        {64ull << 20, 0, 262144, 256, false},
        {2000, 1000, 2000, 1, true},  // a range 1000-1999: "filesize" is its last byte + 1
        {(1ull << 32) + 2, 1ull << 32, 262144, 1, true},  // a short range far into a large file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        const auto plan = FileSender::PlanSlices(c.start, c.end);
        EXPECT_EQ(plan.sliceSize, c.sliceSize);
        EXPECT_EQ(plan.chunks, c.chunks);
        peer::HeaderFields h;
        h.fileId = "f1";
        h.fileName = "a.bin";
        h.startByte = c.start;
        h.fileSize = c.end;
        h.chunks = plan.chunks;
        h.last = plan.chunks <= 1;
        const auto header = peer::Header(h);
        EXPECT_EQ(header["last"], c.last);
        EXPECT_EQ(header["first"], true);
        EXPECT_EQ(header["type"], "file");
        EXPECT_EQ(header["filesize"], c.end);
        EXPECT_EQ(header["startByte"], c.start);
        EXPECT_EQ(header["chunks"], c.chunks);
        EXPECT_FALSE(header.contains("internal_file"));
    }
}
