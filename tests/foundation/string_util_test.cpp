/*
 * Pins the exact results of the text helpers, the date reader, the Base64 pair and the log's
 * masking and cutting. Much of it is tables of input and wanted output, since these helpers have
 * rules of their own that differ from the standard functions they resemble. The tests build their
 * own data and share no fixture. The two log tests do change state that outlives them: they put in
 * a sink that writes to a local vector, write through it, and take it out before the first
 * assertion that could leave the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"

// The dialect is not printf's. A width on %s cuts the text, the sign comes before the padding, and
// %u prints the low 32 bits as a signed number. The digit before f counts decimals, which are cut
// and not rounded: 1023.999 gives 1023.99. %lu is copied as it stands and takes no argument, so
// the 7 goes to %d, while %i prints nothing and also leaves its argument to the next conversion.
TEST(Format, ConversionTable) {
    // The texts are formatted while the table is built, so a conversion that crashes does so
    // before the first comparison. For the row of low 32 bits, 5000000000 - 4294967296 =
    // 705032704. The last row compares only a length: an enormous width is held to 1024.
    struct Case {
        std::string got, want;
    } cases[] = {
        {StringUtil::Format("%05d", 42), "00042"},
        {StringUtil::Format("%5d", -42), "-   42"},
        {StringUtil::Format("%02x", 10), "0a"},
        {StringUtil::Format("%08X", 255), "000000FF"},
        {StringUtil::Format("%3s", "abcdef"), "abc"},
        {StringUtil::Format("%s", ""), ""},
        {StringUtil::Format("%u", 2147483648u), "-2147483648"},
        {StringUtil::Format("%u", 4294967295u), "-1"},
        {StringUtil::Format("%d", 0), "0"},
        {StringUtil::Format("%d", 5000000000LL), "705032704"},  // low 32 bits
        {StringUtil::Format("%ld", -7), "-7"},
        {StringUtil::Format("%lu%d", 7), "%lu7"},
        {StringUtil::Format("%i|%d", 1, 2), "|1"},
        {StringUtil::Format("%2f %s", 0.25, "KB"), "0.25 KB"},
        {StringUtil::Format("%2f", 3.0), "3.00"},
        {StringUtil::Format("%2f", 1.5), "1.50"},
        {StringUtil::Format("%2f", 1.095), "1.09"},
        {StringUtil::Format("%2f", 1023.999), "1023.99"},
        {StringUtil::Format("%f", 2.5), "2."},
        {StringUtil::Format("%2f", -1.5), "-1.50"},
        {StringUtil::Format("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {StringUtil::Format("%c%c", 'a', 0), "a"},
        {StringUtil::Format("100%%"), "100%"},
        {StringUtil::Format("end%"), "end"},
        {StringUtil::Format("%.5d", 3), "    3"},
        {StringUtil::Format("%s=%d", std::string("k"), 9), "k=9"},
        // Values beyond an int are clamped, never converted with undefined results.
        {StringUtil::Format("%2f", 1e300), "2147483647.00"},
        {StringUtil::Format("%2f", std::numeric_limits<double>::infinity()), "2147483647.00"},
        {StringUtil::Format("%2f", -std::numeric_limits<double>::infinity()), "-2147483647.00"},
        {StringUtil::Format("%2f", std::nan("")), "0.00"},
        {StringUtil::Format("%d", std::nan("")), "0"},
        {StringUtil::Format("%d", -1e300), "0"},  // the low 32 bits of the smallest 64-bit value
        {std::to_string(StringUtil::Format("%99999999999d", 5).size()), "1024"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A null text or a missing argument formats as nothing, instead of reading what is not there.
TEST(Format, BadArgumentsAreNotFatal) {
    EXPECT_EQ(StringUtil::Format("a%sb", static_cast<const char*>(nullptr)), "ab");
    // One argument serves three conversions: the first %d takes the 1, the others print nothing,
    // and the dashes between them stay.
    EXPECT_EQ(StringUtil::Format("%d-%d-%s", 1), "1--");
}

TEST(StringUtil, DigestsAndGuid) {
    EXPECT_EQ(StringUtil::Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    // A literal and a std::string must hash the same bytes; a terminating NUL counted for one of
    // them would show here.
    EXPECT_EQ(StringUtil::Md5("+919876543210"), StringUtil::Md5(std::string("+919876543210")));
    // Concurrent callers never receive the same value.
    std::vector<std::string> a, b;
    // Each thread fills a vector of its own, so Guid itself is the only thing the two share.
    std::thread t1([&] {
        for (int i = 0; i < 2000; ++i) a.push_back(StringUtil::Guid());
    });
    std::thread t2([&] {
        for (int i = 0; i < 2000; ++i) b.push_back(StringUtil::Guid());
    });
    // Both threads must have ended before a and b are read and merged.
    t1.join();
    t2.join();
    a.insert(a.end(), b.begin(), b.end());
    // Sorting puts equal values side by side, so finding no equal neighbours proves all 4000
    // values different.
    std::sort(a.begin(), a.end());
    EXPECT_EQ(std::adjacent_find(a.begin(), a.end()), a.end());
    // Back-to-back calls in one microsecond differ by one in the last number.
    std::string g1 = StringUtil::Guid(), g2 = StringUtil::Guid();
    auto low = [](const std::string& g) { return std::stoll(g.substr(g.find('_') + 1)); };
    // At least one, not exactly one: the clock may have moved on between the two calls.
    EXPECT_GE(low(g2) - low(g1), 1);
}

TEST(StringUtil, SearchAndExtract) {
    EXPECT_TRUE(StringUtil::Contains("abc", ""));
    // The length 5 keeps the NUL and the "cd" after it in the string; the search still stops at
    // the NUL and sees only "ab".
    EXPECT_FALSE(StringUtil::Contains(std::string("ab\0cd", 5), "cd"));  // C-string comparison
    EXPECT_TRUE(StringUtil::StartsWith("Hello", "hel", true));
    EXPECT_FALSE(StringUtil::StartsWith("Hello", "hel", false));
    EXPECT_TRUE(StringUtil::StartsWith("x", ""));
    EXPECT_TRUE(StringUtil::EndsWith("a.tar.gz", ".gz"));
    EXPECT_FALSE(StringUtil::EndsWith("gz.tar", ".gz"));
    // The first pair wins. Without a closing marker the rest of the text is taken, without an
    // opening one nothing is.
    EXPECT_EQ(StringUtil::ExtractBetween("<tid>1</tid><tid>2</tid>", "<tid>", "</tid>"), "1");
    EXPECT_EQ(StringUtil::ExtractBetween("<tid>open", "<tid>", "</tid>"), "open");
    EXPECT_EQ(StringUtil::ExtractBetween("none", "<tid>", "</tid>"), "");

    std::string l, r;
    // The last argument picks the separator: true splits at the last one, false at the first.
    StringUtil::SplitAtChar("a.b.c", ".", l, r, true);
    EXPECT_EQ(l + "|" + r, "a.b|c");
    StringUtil::SplitAtChar("a.b.c", ".", l, r, false);
    EXPECT_EQ(l + "|" + r, "a|b.c");
    // With no separator found the whole text goes left. The right side still holds "b.c" from the
    // call before, so this also shows that it is emptied.
    StringUtil::SplitAtChar("abc", "::", l, r);
    EXPECT_EQ(l + "|" + r, "abc|");
}

TEST(StringUtil, SplitAndJoinTables) {
    // A char separator keeps every empty field. A string separator drops those at the start and in
    // the middle but keeps one after a final separator, so "a," still gives two fields; an empty
    // text gives one empty field by char and none by string.
    struct Case {
        const char* text;
        std::vector<std::string> byChar, bySet;
    } cases[] = {
        {"a,,b", {"a", "", "b"}, {"a", "b"}},
        {"a,", {"a", ""}, {"a", ""}},
        {",a", {"", "a"}, {"a"}},
        {"a,b,", {"a", "b", ""}, {"a", "b", ""}},
        {"", {""}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(StringUtil::Split(out, c.text, ','), c.byChar.size()) << c.text;
        EXPECT_EQ(out, c.byChar) << c.text;
        // The type of the separator picks the overload. The vector still holds the fields of the
        // first call, so Split has to replace them and not append.
        EXPECT_EQ(StringUtil::Split(out, c.text, ","), c.bySet.size()) << c.text;
        EXPECT_EQ(out, c.bySet) << c.text;
    }
    EXPECT_EQ(StringUtil::ListToStr({"a", "", "b"}, true), "a,,b");
    EXPECT_EQ(StringUtil::ListToStr({"", "b"}, true), ",b");
    EXPECT_EQ(StringUtil::ListToStr({"a", "b"}, false), "a,b");
}

TEST(StringUtil, ChangeHelpers) {
    std::string t = " \t inner \t";
    StringUtil::Trim(t, " \t");
    EXPECT_EQ(t, "inner");
    t = "   ";
    StringUtil::Trim(t, " ");
    EXPECT_EQ(t, "");
    t = "aaa";
    StringUtil::FindAndReplace(t, "a", "aa");  // the replacement is never searched again
    EXPECT_EQ(t, "aaaaaa");
    t = "xyz";
    // An empty search text matches nowhere, and the text stays as it is.
    StringUtil::FindAndReplace(t, "", "q");
    EXPECT_EQ(t, "xyz");
    EXPECT_EQ(StringUtil::ToUpper("MiXed-1"), "MIXED-1");
    EXPECT_EQ(StringUtil::ToLower("MiXed-1"), "mixed-1");
    // Only the low byte of each wide character is kept: U+00E9 becomes E9, and U+0141 loses its 01
    // and becomes 41, an "A". The result is not UTF-8.
    EXPECT_EQ(StringUtil::WStringToString(L"A\u00e9\u0141"), std::string("A\xe9\x41"));
}

TEST(StringUtil, ToValidUtf8ReplacesWhatIsNotUtf8) {
    // Each byte that belongs to no valid sequence gets a replacement of its own, so a three-byte
    // surrogate gives three of them, not one.
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"ASCII and well-formed sequences of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a" + r + "z"},
        {"a lead byte cut off at the end", "ok\xE2\x82", "ok" + r + r},
        {"an overlong slash", "\xC0\xAF", r + r},
        {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"a Latin-1 name", "caf\xE9.jpg", "caf" + r + ".jpg"},
        {"a NUL is kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtil::ToValidUtf8(c.in), c.out) << c.what;
}

TEST(DateTime, MkReadsFixedPositionsAsLocalTime) {
    // The wanted value comes from mktime on the same machine, so the test holds in any time zone.
    // The -1 in tm_isdst lets mktime find out about summer time.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 26;
    tm.tm_hour = 9;
    tm.tm_min = 22;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    const int64_t expected = std::mktime(&tm);
    DateTime d;
    EXPECT_EQ(d.Mk("2026-02-26 09:22:05.042"), expected);
    EXPECT_EQ(d.when, expected);
    EXPECT_EQ(DateTime().Mk("2026-02-26 09:22:05.999"), expected);
    // Short texts count missing fields as 0 and do not end the process.
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // mktime writes its finding back into tm_isdst, so it is set to -1 again for midnight, when
    // another offset may hold.
    tm.tm_isdst = -1;
    EXPECT_EQ(DateTime().Mk("2026-02-26"), std::mktime(&tm));
    DateTime().Mk("");
}

TEST(Base64, RoundTripAndDecodingStops) {
    // Lengths 0 to 4 go through each amount of padding. The last text holds a NUL and a byte above
    // 127, hence its explicit length.
    for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("foob"), std::string("\x00\xff\x10", 3)}) {
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    EXPECT_EQ(base64_decode("Zm9v\nYmFy"), "foo");  // a line break ends the data
    EXPECT_EQ(base64_decode("Zm9vYg==ignored"), "foob");
    EXPECT_EQ(base64_decode("Zm9v*YmFy"), "foo");
    EXPECT_EQ(base64_decode(""), "");
}

TEST(Log, MasksSecrets) {
    std::vector<std::string> lines;
    // The sink writes to the local vector by reference, so it must be gone before the vector is.
    Log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    Log::SetSecret("key", "0123456789abcdef-payload-key");
    Log::Write(Log::Level::Info,
               "T::", "<login><ctoken>tok-123</ctoken><status>success</status></login>");
    Log::Write(Log::Level::Info, "T::", R"({"password":"hunter2","user":"u","sessionid": "s-9"})");
    Log::Write(Log::Level::Info, "T::", "key=0123456789abcdef-payload-key end");
    // A new value of a kind replaces the old one: the list does not grow with every session.
    Log::SetSecret("key", "fedcba9876543210-next-key");
    Log::Write(Log::Level::Info, "T::", "0123456789abcdef-payload-key fedcba9876543210-next-key");
    // Removed before the ASSERT below, which returns from the test at once when it fails and would
    // leave the sink in place.
    Log::SetSink({});
    Log::ClearSecrets();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "T::<login><ctoken>***</ctoken><status>success</status></login>");
    EXPECT_EQ(lines[1], R"(T::{"password":"***","user":"u","sessionid": "***"})");
    EXPECT_EQ(lines[2], "T::key=*** end");
    EXPECT_EQ(lines[3], "T::0123456789abcdef-payload-key ***");
}

// A peer's megabyte message makes one line of at most kMaxLine bytes, cut between characters,
// masked as a short line would be, and saying how long it was.
TEST(Log, LongLinesAreCutAfterMasking) {
    std::vector<std::string> lines;
    Log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    // The opening is 29 bytes, so the x's end at kMaxLine - 11. The two-byte characters then run
    // to kMaxLine + 9, and cover the bound also after the tag has added 3 bytes and the mask has
    // taken away 4.
    std::string message = R"({"password":"hunter2","pad":")" + std::string(Log::kMaxLine - 40, 'x');
    while (message.size() < Log::kMaxLine + 8)
        message += "\xC3\xA9";  // é, two bytes, across the cut
    message += std::string(1 << 20, 'y') + "\"}";
    Log::Write(Log::Level::Info, "T::", message);
    Log::Write(Log::Level::Info,
               "T::", std::string(Log::kMaxLine - 3, 'z'));  // tag + message exactly at the bound
    Log::SetSink({});
    ASSERT_EQ(lines.size(), 2u);
    // The length told is that of the 3-byte tag and the message before masking and cutting.
    const std::string suffix = " ... (" + std::to_string(3 + message.size()) + " bytes)";
    // Guards the subtractions below, which would wrap around for a line shorter than the suffix.
    ASSERT_GT(lines[0].size(), suffix.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
    const std::string kept = lines[0].substr(0, lines[0].size() - suffix.size());
    EXPECT_LE(kept.size(), Log::kMaxLine);
    EXPECT_EQ(kept.rfind(R"(T::{"password":"***","pad":")", 0), 0u) << kept.substr(0, 60);
    // Ending in both bytes of the character shows that the cut did not split one.
    EXPECT_EQ(kept.substr(kept.size() - 2), "\xC3\xA9");
    // A line exactly at the bound is left whole and gets no suffix.
    EXPECT_EQ(lines[1].size(), Log::kMaxLine);
}
