#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "../store/StoreFixture.h"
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

class ActivityLogTest : public StoreFixture {
protected:
    std::string folder() const { return userDir + "ActivityLog/"; }
    std::string today() const { return folder() + ActivityLog::FileName(std::time(nullptr)); }
};

TEST_F(ActivityLogTest, ConcurrentAppendsAllLandInACreatedFolder) {
    ActivityLog log(folder());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                EXPECT_TRUE(
                    log.Append({{"fid", std::to_string(t * 100 + i)}, {"icon", "upload"}}, i));
        });
    for (auto& w : writers) w.join();
    json doc = json::parse(read(today()));
    EXPECT_EQ(doc["fileName"], ActivityLog::FileName(std::time(nullptr)));
    ASSERT_EQ(doc["fpData"].size(), 100u);
    EXPECT_TRUE(doc["fpData"][0]["progress"].is_number());
    EXPECT_TRUE(doc["fpData"][0]["fid"].is_string());
}

TEST_F(ActivityLogTest, UnreadableFileIsStartedAfresh) {
    for (const char* text : {"{not json", "[1,2]", R"({"fileName":"x","fpData":"oops"})"}) {
        write(today(), text);
        ActivityLog log(folder());
        ASSERT_TRUE(log.Append({{"fid", "f"}}, 100));
        json doc = json::parse(read(today()));
        ASSERT_TRUE(doc["fpData"].is_array()) << text;
        EXPECT_EQ(doc["fpData"].back()["progress"], 100) << text;
    }
}
