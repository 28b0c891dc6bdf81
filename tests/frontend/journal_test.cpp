#include "frontend/headless/Journal.h"

#include <gtest/gtest.h>

namespace {

TEST(JournalTest, StreamIsTheFileWithThatDeviceAndInode) {
    struct Case {
        const char* journalStream;
        bool expected;
    };
    // The file: device 2049, inode 131074.
    const Case cases[] = {
        {"2049:131074", true},
        {"2049:131075", false},  // another file on the same device
        {"2050:131074", false},  // the same inode number on another device
        {"", false},
        {"2049", false},
        {"2049:", false},
        {":131074", false},
        {"2049:131074x", false},
        {"2049:131074:1", false},
        {"-2049:131074", false},
        {" 2049:131074", false},
        {"99999999999999999999999:131074", false},  // out of range
    };
    for (const Case& c : cases)
        EXPECT_EQ(Journal::StreamIs(c.journalStream, 2049, 131074), c.expected) << c.journalStream;
    // Devices take all 64 bits.
    EXPECT_TRUE(Journal::StreamIs("18446744073709551615:7", static_cast<dev_t>(-1), 7));
}

}  // namespace
