#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/Sandbox.h"
#include "store/Collections.h"
#include "transfer/ThumbnailArchives.h"
#include "transfer/ThumbnailUtil.h"
#include "transfer/WorkQueue.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Writes a marker for each file it is asked for; while held, every call waits, so that requests
// and changes can be made to overlap a build.
class HeldGenerator : public ThumbnailGenerator {
public:
    bool generateThumbnailForFile(const std::string& source, const std::string& destPath,
                                  int) override {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        sources.push_back(fs::path(source).filename().string());
        std::ofstream(destPath, std::ios::binary) << "PNG";
        return true;
    }
    void Hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    }
    void WaitStarted() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return started > 0; });
    }
    std::vector<std::string> Sources() {
        std::lock_guard lock(mutex);
        return sources;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int started = 0;
    std::vector<std::string> sources;
};

std::set<std::string> ZipEntries(const std::string& path) {
    std::set<std::string> names;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.insert(zip_get_name(z, i, 0));
    zip_discard(z);
    return names;
}
}  // namespace

class ThumbnailArchivesTest : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        folder = root + "/Pictures";
        write(folder + "/a.jpg", "a");
        write(folder + "/b.png", "b");
        write(folder + "/notes.pdf", "c");
        Store({File("f1", "a.jpg"),
               File("f2", "b.png"),
               File("f3", "notes.pdf"),
               {{"fileId", "sub"},
                {"type", "folder"},
                {"name", "Sub"},
                {"path", ""},
                {"children", json::array()}}});
        archives = std::make_unique<ThumbnailArchives>(userDir, collections(), hosts(), &generator, work);
    }
    void TearDown() override {
        generator.Release();
        archives.reset();
        Sandbox::TearDown();
    }
    json File(const std::string& id, const std::string& name) const {
        return {{"fileId", id}, {"type", "file"}, {"name", name}, {"path", folder}};
    }
    void Store(json children, const std::string& md5 = "m1") {
        collections().Update("c1", {{"cid", "c1"},
                                    {"fileId", "root"},
                                    {"path", folder},
                                    {"md5", md5},
                                    {"children", std::move(children)}});
    }
    // Asks for an archive and returns what its answer says once it comes.
    std::future<bool> Get(const std::string& folderId, const std::string& md5 = "m1") {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        archives->Get("c1", folderId, md5, [done](bool ok) { done->set_value(ok); });
        return result;
    }

    std::string folder;
    HeldGenerator generator;
    WorkQueue work{2};
    std::unique_ptr<ThumbnailArchives> archives;
};

TEST_F(ThumbnailArchivesTest, ConcurrentAsksShareOneBuildAndLaterOnesReuseIt) {
    generator.Hold();
    std::vector<std::future<bool>> answers;
    answers.push_back(Get("root"));
    generator.WaitStarted();
    for (int i = 0; i < 3; ++i) answers.push_back(Get("root"));
    generator.Release();
    for (auto& answer : answers) EXPECT_TRUE(answer.get());

    const std::string archive = archives->ArchivePath("c1", "root");
    EXPECT_EQ(archive, userDir + "MyCollection/c1/root_thumb.zip");
    EXPECT_EQ(ZipEntries(archive), (std::set<std::string>{"f1_thumb.jpg", "f2_thumb.png"}));
    EXPECT_EQ(generator.Sources().size(), 2u);  // one build for four asks

    // Reused: answered at once, nothing rendered again.
    auto again = Get("root");
    ASSERT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(again.get());
    EXPECT_EQ(generator.Sources().size(), 2u);
}

TEST_F(ThumbnailArchivesTest, AChangeDuringTheBuildMakesItAgainFromTheNewListing) {
    generator.Hold();
    auto answer = Get("root");
    generator.WaitStarted();
    // The folder changes while its previews are made: the old archive would show a removed file.
    write(folder + "/c.gif", "c");
    Store({File("f2", "b.png"), File("f4", "c.gif")}, "m2");
    archives->Invalidate("c1");
    generator.Release();
    ASSERT_TRUE(answer.get());
    EXPECT_EQ(ZipEntries(archives->ArchivePath("c1", "root")),
              (std::set<std::string>{"f2_thumb.png", "f4_thumb.gif"}));

    // Invalidating a finished archive removes it; the next ask builds a new one.
    archives->Invalidate("c1");
    EXPECT_FALSE(fs::exists(archives->ArchivePath("c1", "root")));
    EXPECT_TRUE(Get("root", "m2").get());
    EXPECT_TRUE(fs::exists(archives->ArchivePath("c1", "root")));

    // The listing changed without a sync (an upload): an ask with its digest gets a new archive.
    write(folder + "/d.png", "d");
    Store({File("f2", "b.png"), File("f4", "c.gif"), File("f5", "d.png")}, "m3");
    EXPECT_TRUE(Get("root", "m3").get());
    EXPECT_EQ(ZipEntries(archives->ArchivePath("c1", "root")),
              (std::set<std::string>{"f2_thumb.png", "f4_thumb.gif", "f5_thumb.png"}));
}

TEST_F(ThumbnailArchivesTest, FoldersThatCannotBeBuiltLeaveNoArchiveAnywhere) {
    // An unknown folder, and one whose listing has no path (nothing to compress): no archive, in
    // the work folder or beside it.
    EXPECT_FALSE(Get("nope").get());
    EXPECT_FALSE(Get("sub").get());
    ThumbnailArchives none(userDir, collections(), hosts(), nullptr, work);
    std::promise<bool> noGenerator;
    none.Get("c1", "root", "m1", [&](bool ok) { noGenerator.set_value(ok); });
    EXPECT_FALSE(noGenerator.get_future().get());
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().string().find("_thumb.zip"), std::string::npos) << e.path();
}
