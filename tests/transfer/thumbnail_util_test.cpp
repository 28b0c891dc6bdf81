/*
 * Runs ThumbnailUtil::GenerateByCollection over a JSON folder tree with a fake generator, then
 * checks the returned path, the files left in the destination folder and the calls the generator
 * saw. Each test gets its own temporary folder, tree and generator from the fixture. The source
 * paths under /c and /p need not exist, because the fake uses only their text. Calls may arrive on
 * several threads, so the fake guards its records with a mutex or atomics; the tests read them
 * unlocked, after GenerateByCollection has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/Sandbox.h"
#include "transfer/ThumbnailUtil.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Stands in for the platform: records what it is asked, writes a marker file, and can fail or
// throw for chosen sources.
class FakeGenerator : public ThumbnailGenerator {
public:
    bool generateThumbnailForFile(const std::string& source, const std::string& destPath,
                                  int size) override {
        const int now = ++inFlight;
        // Raises maxInFlight to now unless it is already as high. A failed exchange loads the
        // current value into seen: with now 3 and seen 2, if another call stores 4 first, the
        // exchange fails, seen becomes 4 and the loop ends.
        for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long enough to overlap
        --inFlight;
        {
            // The sleep above stays outside this lock, so that calls can sleep side by side
            // instead of one after another.
            std::lock_guard lock(mutex);
            // Only the destination's file name is kept, since the temporary folder differs from
            // run to run. A set makes the order of the threads irrelevant, but also folds
            // identical calls into one.
            calls.insert(source + " -> " + fs::path(destPath).filename().string());
            sizes.insert(size);
        }
        // Failing comes after the bookkeeping, so a source that fails or throws is still in calls
        // and no longer counted in inFlight.
        if (source.find("fails") != std::string::npos) return false;
        if (source.find("throws") != std::string::npos) throw std::runtime_error("generator bug");
        std::ofstream(destPath, std::ios::binary) << "PNG from " << source;
        return true;
    }
    std::mutex mutex;
    std::set<std::string> calls;
    std::set<int> sizes;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
};

json File(const std::string& id, const std::string& name, const std::string& path) {
    return {{"fileId", id}, {"type", "file"}, {"name", name}, {"path", path}};
}

// Throws when folder does not exist, as directory_iterator does without an error_code.
std::set<std::string> Listing(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}
}  // namespace

class ThumbnailUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty root would put the folders below at /work, outside the temporary folder.
        ASSERT_FALSE(root.empty());
        dest = root + "/work/F_thumb";
        fs::create_directories(root + "/work");
        // A collection folder "/c" with a sub-folder "/c/sub".
        tree = {{"fileId", "F"},
                {"type", "folder"},
                {"name", "c"},
                {"path", "/c"},
                {"children",
                 {File("1", "a.jpg", "/c"), File("2", "b.PNG", "/c"), File("3", "song.mp3", "/c"),
                  File("4", "paper.pdf", "/c"), File("5", "clip.mov", "/c"),
                  File("6", "notes.txt", "/c"),
                  json{{"fileId", "S"},
                       {"type", "folder"},
                       {"name", "sub"},
                       {"path", "/c/sub"},
                       {"children", {File("7", "photo.JPG", "/c/sub")}}}}}};
    }
    const qmtest::TempDir dir;
    // Initialized from dir, which must therefore be declared first.
    const std::string root = dir.path();
    std::string dest;
    json tree;
    FakeGenerator generator;
};

TEST_F(ThumbnailUtilTest, MediaFilesOfTheFolderGetThumbnailsUnderTheirNames) {
    EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, tree, "F", dest), dest);
    // Images keep their extension; audio and video get "png"; other files and folders are skipped.
    EXPECT_EQ(Listing(dest),
              (std::set<std::string>{"1_thumb.jpg", "2_thumb.PNG", "3_thumb.png", "5_thumb.png"}));
    EXPECT_EQ(generator.calls,
              (std::set<std::string>{"/c/a.jpg -> 1_thumb.jpg", "/c/b.PNG -> 2_thumb.PNG",
                                     "/c/song.mp3 -> 3_thumb.png", "/c/clip.mov -> 5_thumb.png"}));
    EXPECT_EQ(generator.sizes, std::set<int>{96});
}

TEST_F(ThumbnailUtilTest, SubFolderByIdAndStaleOutputCleared) {
    fs::create_directories(dest);
    std::ofstream(dest + "/old_thumb.png") << "stale";
    std::ofstream(dest + ".zip") << "stale archive";
    EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, tree, "S", dest), dest);
    EXPECT_EQ(Listing(dest), std::set<std::string>{"7_thumb.JPG"});
    EXPECT_FALSE(fs::exists(dest + ".zip"));
    EXPECT_EQ(generator.calls, std::set<std::string>{"/c/sub/photo.JPG -> 7_thumb.JPG"});
}

TEST_F(ThumbnailUtilTest, NoFolderWithThatIdGivesAnEmptyFolderAndNoResult) {
    struct Case {
        const char* what;
        std::string fileId;
        json node;
    } cases[] = {
        {"unknown id", "nope", tree},
        {"a file's id is not a folder", "1", tree},
        {"the folder has no path", "F",
         json{{"fileId", "F"}, {"type", "folder"}, {"children", tree["children"]}}},
    };
    for (auto& c : cases) {
        fs::create_directories(dest);
        // The stale file is put back for each case, so an empty folder is the work of that case's
        // call.
        std::ofstream(dest + "/old_thumb.png") << "stale";
        EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, c.node, c.fileId, dest), "")
            << c.what;
        ASSERT_TRUE(fs::is_directory(dest)) << c.what;
        EXPECT_TRUE(Listing(dest).empty()) << c.what;
    }
    EXPECT_TRUE(generator.calls.empty());
}

TEST_F(ThumbnailUtilTest, FilesRunInParallelAndOneFailureCostsOnlyItsFile) {
    json node = {{"fileId", "P"}, {"type", "folder"}, {"path", "/p"}, {"children", json::array()}};
    for (int i = 0; i < 8; ++i)
        node["children"].push_back(
            File(std::to_string(i), "img" + std::to_string(i) + ".png", "/p"));
    node["children"].push_back(File("f", "fails.png", "/p"));
    node["children"].push_back(File("t", "throws.gif", "/p"));
    EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, node, "P", dest), dest);
    // Ten files less the one that returns false and the one that throws; the result is still dest.
    EXPECT_EQ(Listing(dest).size(), 8u);
    EXPECT_FALSE(fs::exists(dest + "/f_thumb.png"));
    EXPECT_FALSE(fs::exists(dest + "/t_thumb.gif"));
    EXPECT_EQ(generator.calls.size(), 10u);
    EXPECT_EQ(generator.inFlight, 0);  // every call was over when it returned
    // With a single hardware thread no overlap is demanded.
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(generator.maxInFlight, 1);
    }
}

TEST_F(ThumbnailUtilTest, EmptyDestinationAndIdsThatAreNotPlainNamesAreRefused) {
    fs::create_directories(root + "/keep");
    EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, tree, "F", ""), "");
    EXPECT_TRUE(fs::exists(root + "/keep"));
    json node = {{"fileId", "P"},
                 {"type", "folder"},
                 {"path", "/p"},
                 {"children", {File("../escape", "a.png", "/p"), File("ok", "b.png", "/p")}}};
    // The id ../escape would make dest/../escape_thumb.png, which is root/work/escape_thumb.png,
    // outside dest. Its file is skipped and the rest of the folder is still done.
    EXPECT_EQ(ThumbnailUtil::GenerateByCollection(generator, node, "P", dest), dest);
    EXPECT_EQ(Listing(dest), std::set<std::string>{"ok_thumb.png"});
    EXPECT_FALSE(fs::exists(root + "/work/escape_thumb.png"));
}
