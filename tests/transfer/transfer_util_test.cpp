/*
 * Checks the transfer helpers that judge names and numbers, split and encode text for JSON, and
 * move finished files into place. The parsing tests run tables of accepted and refused input
 * around the limits, and the JSON tests use the library's own encoding as the measure.
 * PlaceFileTest works on real folders: a temporary one as the target and, where the machine offers
 * it, a second on another file system, so that moves within and between file systems are both
 * tried.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/Sandbox.h"
#include "store/JsonUtil.h"
#include "transfer/TransferUtil.h"

using namespace std::string_literals;

TEST(TransferUtil, PlainNames) {
    struct Case {
        // A std::string, not a C string, so that the row with a NUL byte reaches the check whole;
        // cut at the NUL it would be the acceptable name nul.
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"photo.jpg", true},
        {"archive.tar.gz", true},
        {"x..y", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../up.jpg", false},
        {"a/b.jpg", false},
        {"back\\slash.jpg", true},
        {"/etc", false},
        {"nul\0byte"s, false},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer::IsPlainName(c.name), c.plain) << c.name;
}

TEST(TransferUtil, CountsFromPeers) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // strtoull would take several of the refused rows: it skips leading space, accepts a sign and
    // wraps -1 to a huge number. 9007199254740993 is 2^53 + 1, the first whole number a double
    // cannot hold, and the last row is beyond uint64_t.
    const Case cases[] = {
        {"0", true, 0},
        {"262145", true, 262145},
        {"9007199254740992", true, 9007199254740992ull},  // 2^53: every JSON reader keeps it exact
        {"9007199254740993", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1.5", false, 0},
        {" 1", false, 0},
        {"1e3", false, 0},
        {"", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // No accepted row expects 7, so a call that returns true without setting v fails below.
        uint64_t v = 7;
        EXPECT_EQ(transfer::ParseCount(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(TransferUtil, RangesFromPeers) {
    struct Case {
        std::string start, end;
        uint64_t size;
        bool ok;
    };
    // Both ends are inclusive, so the last valid end is size - 1. In the last row, 2^64 - 1, a
    // bounds test written as end + 1 <= size would wrap to 0 and pass.
    const Case cases[] = {
        {"0", "0", 1, true},        // one byte
        {"0", "99", 100, true},     // the whole file, ending at its last byte
        {"99", "99", 100, true},    // only the last byte
        {"50", "100", 100, false},  // one past the end
        {"60", "50", 100, false},   // start after end
        {"-1", "10", 100, false},   // negative: never a huge unsigned number
        {"0", "-1", 100, false},
        {"abc", "10", 100, false},  // not a number
        {"1e3", "2000", 5000, false},
        {"", "10", 100, false},
        {"0", "0", 0, false},  // nothing to read in an empty file
        {"18446744073709551615", "18446744073709551615", 100, false},
    };
    for (const auto& c : cases) {
        uint64_t start = 7, end = 7;
        std::string reason;
        EXPECT_EQ(transfer::ParseRange(c.start, c.end, c.size, start, end, reason), c.ok)
            << c.start << "-" << c.end << " of " << c.size;
        EXPECT_EQ(reason.empty(), c.ok) << reason;
        // std::stoull throws on text such as abc, so it runs only for accepted rows.
        if (c.ok) {
            EXPECT_EQ(end - start, std::stoull(c.end) - std::stoull(c.start));
        }
    }
}

TEST(TransferUtil, TextSplitForJsonKeepsCharactersAndFitsTheRoom) {
    // Quotes and backslashes double when escaped, a control character takes six, and the
    // three-byte and four-byte characters must never be cut.
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "{\"n\":\"r\u00e9sum\u00e9 \u6771\u4eac\U0001F600\\\x01\"}"s;
    // The room counts the two quotes around a piece: 8 is the least that holds the control
    // character, 2 + 6.
    for (size_t room : {8u, 9u, 10u, 64u, 1000u}) {
        const auto pieces = transfer::SplitForJson(text, room);
        ASSERT_FALSE(pieces.empty()) << room;
        std::string joined;
        for (const auto& piece : pieces) {
            const std::string encoded = nlohmann::json(piece).dump();  // throws on a cut character
            EXPECT_LE(encoded.size(), room);
            joined += piece;
        }
        EXPECT_EQ(joined, text) << room;
    }
    EXPECT_TRUE(transfer::SplitForJson(text, 5).empty());  // a four-byte character needs six
    // Empty text gives no pieces either, so an empty result alone does not mean that the room was
    // too small.
    EXPECT_TRUE(transfer::SplitForJson("", 100).empty());
}

TEST(TransferUtil, JsonStringTextIsTheJsonLibrarysOwn) {
    // Every piece of a listing is sent written out by hand: the same bytes the library writes,
    // stray bytes included.
    for (const std::string& text :
         {""s, "plain"s, "{\"n\":\"a\\b\"}"s, "\b\f\n\r\t\x01\x1f\x7f"s,
          "r\u00e9sum\u00e9 \u6771\u4eac\U0001F600"s, "bad\xff byte"s, "cut \xe6\x97"s,
          "over\xc0\xaflong"s, "\xed\xa0\x80surrogate"s}) {
        // Starts non-empty to show that the text is appended, not assigned.
        std::string out = "x";
        transfer::AppendJsonString(out, text);
        // Compact supplies the expected bytes even for invalid UTF-8, on which the library's dump
        // throws by default.
        EXPECT_EQ(out, "x" + JsonUtil::Compact(nlohmann::json(text))) << text;
    }
}

TEST(TransferUtil, ExtensionAfterTheFirstDot) {
    EXPECT_EQ(transfer::ExtensionAfterFirstDot("holiday.jpg"), "jpg");
    EXPECT_EQ(transfer::ExtensionAfterFirstDot("backup.tar.gz"), "tar.gz");  // a name with two dots
    EXPECT_EQ(transfer::ExtensionAfterFirstDot("README"), "");
}

class PlaceFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(target.empty()); }
    static void Write(const std::string& path, const std::string& text) {
        qmtest::WriteFile(path, text);
    }
    static std::string Read(const std::string& path) { return qmtest::ReadFile(path); }
    size_t Entries() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(target), {}));
    }
    // Another file system than the temporary folder's, if the machine has one: tmpfs.
    static std::string OtherFileSystem(const qmtest::TempDir& dir, const std::string& than) {
        struct stat a {
        }, b{};
        // st_dev tells file systems apart. The result is empty when dir has no path, a stat fails
        // or both are on one device; the test then skips its second half.
        return !dir.path().empty() && ::stat(dir.path().c_str(), &a) == 0 &&
                       ::stat(than.c_str(), &b) == 0 && a.st_dev != b.st_dev
                   ? dir.path()
                   : "";
    }
    // The order matters: members are initialized as declared, and other needs both otherDir and
    // target.
    const qmtest::TempDir targetDir, otherDir{"/dev/shm"};
    const std::string target = targetDir.path(), other = OtherFileSystem(otherDir, target);
};

TEST_F(PlaceFileTest, MovesWithinAndAcrossFileSystems) {
    Error error;
    Write(target + "/staged", "same file system");
    ASSERT_TRUE(transfer::PlaceFile(target + "/staged", target, "a.txt", &error))
        << error.message();
    EXPECT_EQ(Read(target + "/a.txt"), "same file system");
    EXPECT_FALSE(std::filesystem::exists(target + "/staged"));

    // GTEST_SKIP returns from the test, so the checks within one file system come first.
    if (other.empty())
        GTEST_SKIP() << "no /dev/shm on another file system than the temporary folder";
    // rename() fails with EXDEV between file systems, so here the data has to be copied.
    Write(other + "/staged", "across file systems");
    // 0640 differs from the 0644 a new file usually gets under umask 022, so the check below shows
    // that the mode came along.
    chmod((other + "/staged").c_str(), 0640);
    Write(target + "/b.txt", "older version");
    ASSERT_TRUE(transfer::PlaceFile(other + "/staged", target, "b.txt", &error)) << error.message();
    EXPECT_EQ(Read(target + "/b.txt"), "across file systems");
    EXPECT_EQ(std::filesystem::status(target + "/b.txt").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_FALSE(std::filesystem::exists(other + "/staged"));
    EXPECT_EQ(Entries(), 2u);  // a.txt and b.txt: no temporary file left
}

TEST_F(PlaceFileTest, RefusesNamesThatLeaveTheFolder) {
    Write(target + "/staged", "x");
    // sub/x would stay below target but is refused too: a name may hold no slash.
    for (const char* name : {"../escape", "sub/x", ".."}) {
        EXPECT_FALSE(transfer::PlaceFile(target + "/staged", target, name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(target + "/staged"));
}
