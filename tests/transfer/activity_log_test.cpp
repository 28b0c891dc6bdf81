#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/Sandbox.h"
#include "transfer/ActivityLog.h"

using nlohmann::json;

TEST(ConvertFileSize, UnitsAndBoundaries) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0.000000 bytes"},
        {1024, "1024.000000 bytes"},
        {1536, "1.500000 KB"},
        {1048576, "1024.000000 KB"},
        {1048577, "1.000001 MB"},
        {3ull << 30, "3.000000 GB"},
        {2048ull << 30, "2048.000000 GB"},  // the figure grows in GB beyond 1024 GB
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertFileSize(c.bytes), c.text) << c.bytes;
}

namespace {
// An entry as a channel writes it when a transfer starts or completes.
ActivityLog::Entry Sample(int i) {
    const std::string n = std::to_string(i);
    return {{"cid", "col-1"},
            {"fid", "0f8c2a9e4d7b1c3a5e6f" + n},
            {"title", "IMG_" + n + ".jpg"},
            {"description", "Completed (2.441406 MB) at 2024-03-10 14:22:05.123"},
            {"user", "+919876543210"},
            {"icon", "download"},
            {"size", "2.441406 MB"},
            {"updatedAt", "2024-03-10 14:22:05.123"},
            {"createdAt", "2024-03-10 14:22:05.123"},
            {"updatedBy", "node"}};
}

json Record(const ActivityLog::Entry& entry, int progress) {
    json r = entry;
    r["progress"] = progress;
    return r;
}

json Day(const std::string& name, int entries) {
    json doc = {{"fileName", name}, {"fpData", json::array()}};
    for (int i = 0; i < entries; ++i) doc["fpData"].push_back(Record(Sample(i), 100));
    return doc;
}

// A day of many short entries, quicker to build and compare in a sanitized build.
json LongDay(const std::string& name, int entries) {
    json doc = {{"fileName", name}, {"fpData", json::array()}};
    json::array_t& list = doc["fpData"].get_ref<json::array_t&>();
    list.reserve(entries);
    for (int i = 0; i < entries; ++i)
        list.push_back({{"fid", std::to_string(i)}, {"progress", 100}});
    return doc;
}

// Noon of a day in local time, so that the day does not depend on the zone.
std::time_t Noon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::mktime(&t);
}
}  // namespace

class ActivityLogTest : public Sandbox {
protected:
    std::string folder() const { return userDir + "ActivityLog/"; }
    static std::string name() { return ActivityLog::FileName(std::time(nullptr)); }
    std::string today() const { return folder() + name(); }

    // Appends n samples numbered from first to log and to expected's entries.
    static void Add(ActivityLog& log, json& expected, int first, int n) {
        for (int i = first; i < first + n; ++i) {
            log.Append(Sample(i), i % 101);
            expected["fpData"].push_back(Record(Sample(i), i % 101));
        }
    }
};

// Whatever the day's file held, after appends it reads exactly as dump(2) prints the document:
// appended in place, rewritten whole, written by the destructor, and by a later process.
TEST_F(ActivityLogTest, FileIsWhatDumpPrintsForTheWholeDocument) {
    json trailing = Day(name(), 2);
    trailing["zz"] = {1, 2};  // a member after the list ends with the same closing text
    struct Case {
        const char* what;
        std::string start;  // "" for no file
        json kept;          // the document before the appends
    };
    const Case cases[] = {
        {"no file", "", {{"fileName", name()}, {"fpData", json::array()}}},
        {"written whole", Day(name(), 3).dump(2), Day(name(), 3)},
        {"compact", Day(name(), 3).dump(), Day(name(), 3)},
        {"empty list", Day(name(), 0).dump(2), Day(name(), 0)},
        {"member after the list", trailing.dump(2), trailing},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder());
        if (!c.start.empty()) write(today(), c.start);
        json expected = c.kept;
        {
            ActivityLog log(folder());
            Add(log, expected, 100, 3);
            log.Flush();
            EXPECT_EQ(read(today()), expected.dump(2)) << c.what;
            Add(log, expected, 200, 2);
        }
        EXPECT_EQ(read(today()), expected.dump(2)) << c.what << ", after the destructor";
        ActivityLog later(folder());
        Add(later, expected, 300, 1);
        later.Flush();
        EXPECT_EQ(read(today()), expected.dump(2)) << c.what << ", by a later log";
    }
}

TEST_F(ActivityLogTest, UnreadableFileIsStartedAfresh) {
    const std::pair<const char*, json> cases[] = {
        {"{not json", {{"fileName", name()}, {"fpData", json::array()}}},
        {"[1,2]", {{"fileName", name()}, {"fpData", json::array()}}},
        // An object keeps its members; only the list is made anew.
        {R"({"fileName":"x","fpData":"oops"})", {{"fileName", "x"}, {"fpData", json::array()}}},
    };
    for (const auto& [text, kept] : cases) {
        write(today(), text);
        json expected = kept;
        ActivityLog log(folder());
        Add(log, expected, 0, 2);
        log.Flush();
        EXPECT_EQ(read(today()), expected.dump(2)) << text;
    }
}

// A power loss during writes in place that had not reached the disk: the next write keeps every
// complete entry and drops the torn rest.
TEST_F(ActivityLogTest, TornTailKeepsTheCompleteEntries) {
    const std::string two = Day(name(), 2).dump(2);
    const std::string three = Day(name(), 3).dump(2);
    const std::string open = three.substr(0, three.size() - 6);  // without "\n  ]\n}"
    struct Case {
        const char* what;
        std::string text;
        int kept;
    };
    const Case cases[] = {
        {"cut inside the last entry", three.substr(0, three.size() - 60), 2},
        {"cut after the last entry", open, 3},
        {"zeros after the last entry", open + ",\n    {" + std::string(4096, '\0'), 3},
        // The page holding the old closing text was not written, a later one was.
        {"old closing text before a later entry", two + three.substr(two.size()), 2},
    };
    for (const auto& c : cases) {
        write(today(), c.text);
        json expected = Day(name(), c.kept);
        ActivityLog log(folder());
        Add(log, expected, 10, 2);
        log.Flush();
        EXPECT_EQ(read(today()), expected.dump(2)) << c.what;
    }
}

TEST_F(ActivityLogTest, ConcurrentAppendsAllLandInOrderInACreatedFolder) {
    constexpr int kThreads = 4, kEach = 50;
    {
        ActivityLog log(folder());
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    log.Append({{"fid", std::to_string(t * 1000 + i)}, {"icon", "upload"}}, i);
            });
        for (auto& w : writers) w.join();
    }  // the destructor writes what is queued
    const std::string text = read(today());
    json doc = json::parse(text);
    EXPECT_EQ(text, doc.dump(2));
    EXPECT_EQ(doc["fileName"], name());
    ASSERT_EQ(doc["fpData"].size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& e : doc["fpData"]) {
        const int fid = std::stoi(e["fid"].get<std::string>());
        const int t = fid / 1000;
        EXPECT_EQ(fid % 1000, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(e["progress"], next[t]);
        ++next[t];
    }
}

TEST_F(ActivityLogTest, EachDayHasItsFile) {
    const std::time_t first = Noon(2024, 3, 10), second = Noon(2024, 3, 11);
    json one = Day(ActivityLog::FileName(first), 0), two = Day(ActivityLog::FileName(second), 0);
    ASSERT_NE(one["fileName"], two["fileName"]);
    ActivityLog log(folder());
    const auto add = [&](json& doc, std::time_t when, int i) {
        log.Append(Sample(i), i, when);
        doc["fpData"].push_back(Record(Sample(i), i));
    };
    // One batch across midnight, then each day again after the other.
    for (auto [doc, when, i] : {std::tuple{&one, first, 1}, {&one, first, 2}, {&two, second, 3}})
        add(*doc, when, i);
    log.Flush();
    add(two, second, 4);
    add(one, first, 5);
    log.Flush();
    EXPECT_EQ(read(folder() + one["fileName"].get<std::string>()), one.dump(2));
    EXPECT_EQ(read(folder() + two["fileName"].get<std::string>()), two.dump(2));
}

// The cost of an append is its own record, whatever the day already holds: the first write of a
// process reads the file once, to know it is whole, and rewrites nothing; after it the writer
// reads the 6 closing bytes and writes the record.
TEST_F(ActivityLogTest, AppendToALargeDayTouchesOnlyItsRecord) {
    json expected = LongDay(name(), 20000);
    const std::string start = expected.dump(2);
    write(today(), start);
    const size_t record = Record(Sample(20001), 0).dump(2).size();
    ActivityLog log(folder());
    Add(log, expected, 20000, 1);
    log.Flush();
    const ActivityLog::IoCount first = log.Io();
    EXPECT_EQ(first.wholeWrites, 0u);
    EXPECT_GE(first.bytesRead, start.size());
    EXPECT_LT(first.bytesWritten, 2 * record + 16);

    constexpr int kAppends = 50;
    for (int i = 0; i < kAppends; ++i) {
        Add(log, expected, 20001 + i, 1);
        log.Flush();  // one record a write: no batching makes it cheaper
    }
    const ActivityLog::IoCount after = log.Io();
    EXPECT_EQ(after.wholeWrites, first.wholeWrites);
    const uint64_t readBytes = after.bytesRead - first.bytesRead;
    const uint64_t written = after.bytesWritten - first.bytesWritten;
    EXPECT_EQ(readBytes, kAppends * 6u);
    // Each record is indented 4 more on each of its lines, after ",\n" and before the closing.
    EXPECT_LT(written, kAppends * (2 * record + 16));
    EXPECT_EQ(read(today()), expected.dump(2));
}

// Titles and user names come from peers; one that is not UTF-8 neither stops the writer nor
// spoils the file.
TEST_F(ActivityLogTest, TextThatIsNotUtf8IsWrittenReplaced) {
    ActivityLog log(folder());
    log.Append({{"title", "IMG_\xff\xfe.jpg"}}, 0);
    log.Append({{"title", "next.jpg"}}, 100);
    log.Flush();
    log.Append({{"title", "\xc3"}}, 100);  // in place this time
    log.Flush();
    const json doc = json::parse(read(today()));
    ASSERT_EQ(doc["fpData"].size(), 3u);
    EXPECT_EQ(doc["fpData"][0]["title"], "IMG_\xef\xbf\xbd\xef\xbf\xbd.jpg");
    EXPECT_EQ(doc["fpData"][1]["title"], "next.jpg");
    EXPECT_EQ(doc["fpData"][2]["title"], "\xef\xbf\xbd");
}

TEST_F(ActivityLogTest, FlushReturnsWhenTheFolderCannotBeMade) {
    write(userDir + "blocked", "a file where the folder's parent should be");
    ActivityLog log(userDir + "blocked/ActivityLog/");
    log.Append(Sample(1), 0);
    log.Flush();
    EXPECT_EQ(log.Io().wholeWrites, 0u);
    EXPECT_FALSE(std::filesystem::exists(userDir + "blocked/ActivityLog"));
}
