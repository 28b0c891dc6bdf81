#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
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
// A PNG as far as the cache checks one (signature, a 1 x 1 header, the end chunk), carrying text
// in a chunk of its own, so that the previews of different contents differ.
std::string TinyPng(const std::string& text) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += be32(13) + "IHDR" + be32(1) + be32(1) + std::string("\x08\x02\0\0\0", 5) + be32(0);
    png += be32(uint32_t(text.size())) + "tEXt" + text + be32(0);
    png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return png;
}

// Writes a preview of each file's content for each file it is asked for; while held, every call
// waits, so that requests and changes can be made to overlap a build.
class HeldGenerator : public ThumbnailGenerator {
public:
    bool generateThumbnailForFile(const std::string& source, const std::string& destPath,
                                  int) override {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        // Held: every call waits, or only those for sources that contain holdOnly.
        changed.wait(lock, [&] {
            return !held || (!holdOnly.empty() && source.find(holdOnly) == std::string::npos);
        });
        sources.push_back(fs::path(source).filename().string());
        std::ofstream(destPath, std::ios::binary) << TinyPng(qmtest::ReadFile(source));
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
    std::string holdOnly;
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

// The archive's entries with their contents.
std::map<std::string, std::string> ZipFiles(const std::string& path) {
    std::map<std::string, std::string> files;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return files;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        if (!f || zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) continue;
        std::string data(st.size, '\0');
        if (zip_fread(f, data.data(), st.size) == zip_int64_t(st.size)) files[st.name] = data;
        zip_fclose(f);
    }
    zip_discard(z);
    return files;
}

// The names in folder, none when it is not there.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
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
        archives =
            std::make_unique<ThumbnailArchives>(userDir, collections(), hosts(), &generator, work);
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

TEST_F(ThumbnailArchivesTest, EachPreviewIsRenderedOnceAndFollowsItsFile) {
    ASSERT_TRUE(Get("root").get());
    const std::string archive = archives->ArchivePath("c1", "root");
    const std::string fresh = read(archive);
    EXPECT_EQ(generator.Sources(), (std::vector<std::string>{"a.jpg", "b.png"}));
    json children = {File("f1", "a.jpg"), File("f2", "b.png"), File("f3", "notes.pdf")};
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> rendered;
        std::map<std::string, std::string> previews;  // the archive's, by entry name
    } steps[] = {
        {"unchanged", [] {}, {}, {{"f1_thumb.jpg", TinyPng("a")}, {"f2_thumb.png", TinyPng("b")}}},
        {"a new photo",
         [&] {
             write(folder + "/c.gif", "c");
             children.push_back(File("f4", "c.gif"));
         },
         {"c.gif"},
         {{"f1_thumb.jpg", TinyPng("a")},
          {"f2_thumb.png", TinyPng("b")},
          {"f4_thumb.gif", TinyPng("c")}}},
        {"a changed photo",
         [&] { write(folder + "/a.jpg", "a, edited"); },
         {"a.jpg"},
         {{"f1_thumb.jpg", TinyPng("a, edited")},
          {"f2_thumb.png", TinyPng("b")},
          {"f4_thumb.gif", TinyPng("c")}}},
        {"a deleted photo",
         [&] {
             fs::remove(folder + "/b.png");
             children.erase(1);
         },
         {},
         {{"f1_thumb.jpg", TinyPng("a, edited")}, {"f4_thumb.gif", TinyPng("c")}}},
    };
    int listing = 1;
    for (auto& step : steps) {
        step.change();
        const size_t before = generator.Sources().size();
        const std::string md5 = "m" + std::to_string(++listing);  // a new listing: a new archive
        Store(children, md5);
        ASSERT_TRUE(Get("root", md5).get()) << step.what;
        const auto sources = generator.Sources();
        EXPECT_EQ(std::vector<std::string>(sources.begin() + long(before), sources.end()),
                  step.rendered)
            << step.what;
        EXPECT_EQ(ZipFiles(archive), step.previews) << step.what;
        // One entry per file with a preview, keyed by the file as it is now: the entries of the
        // changed and the deleted file are gone.
        std::set<std::string> ids;
        for (const auto& name : Names(archives->CacheDir() + "c1/root"))
            ids.insert(name.substr(0, name.find('-')));
        std::set<std::string> expected;
        for (const auto& [name, png] : step.previews) expected.insert(name.substr(0, 2));
        EXPECT_EQ(ids, expected) << step.what;
        if (listing == 2) {
            EXPECT_EQ(read(archive), fresh) << "from the cache, byte for byte";
        }
    }
}

TEST_F(ThumbnailArchivesTest, WhatACrashCutShortIsMadeAgainNeverServed) {
    ASSERT_TRUE(Get("root").get());
    const std::string cache = archives->CacheDir() + "c1/root/";
    std::string entry;
    for (const auto& name : Names(cache))
        if (name.rfind("f1-", 0) == 0) entry = cache + name;
    ASSERT_FALSE(entry.empty());
    // What a crash of the machine can leave: the entry's name with part of its data, and a
    // temporary file of the generator.
    write(entry, TinyPng("a").substr(0, 30));
    write(cache + ".f2-1-2.000000000.png.Xy12ab", "partial");
    Store({File("f1", "a.jpg"), File("f2", "b.png")}, "m2");
    ASSERT_TRUE(Get("root", "m2").get());
    EXPECT_EQ(generator.Sources(), (std::vector<std::string>{"a.jpg", "b.png", "a.jpg"}));
    EXPECT_EQ(ZipFiles(archives->ArchivePath("c1", "root"))["f1_thumb.jpg"], TinyPng("a"));
    EXPECT_EQ(Names(cache).size(), 2u);  // the temporary is gone

    // The archive cut short, its digest whole: made again from the cache, not sent.
    const std::string archive = archives->ArchivePath("c1", "root");
    write(archive, read(archive).substr(0, 40));
    ASSERT_TRUE(Get("root", "m2").get());
    EXPECT_EQ(ZipEntries(archive), (std::set<std::string>{"f1_thumb.jpg", "f2_thumb.png"}));
    EXPECT_EQ(generator.Sources().size(), 3u);
}

TEST_F(ThumbnailArchivesTest, TheCacheKeepsOnlyListedFoldersOfHostedCollections) {
    ASSERT_TRUE(hosts().Init("abc"));
    ASSERT_TRUE(hosts().Update("addcollection", "c1", nullptr));
    write(folder + "/Sub/d.png", "d");
    const json sub = {
        {"fileId", "sub"},
        {"type", "folder"},
        {"name", "Sub"},
        {"path", folder + "/Sub"},
        {"children",
         {{{"fileId", "f5"}, {"type", "file"}, {"name", "d.png"}, {"path", folder + "/Sub"}}}}};
    Store({File("f1", "a.jpg"), sub});
    ASSERT_TRUE(Get("root").get());
    ASSERT_TRUE(Get("sub").get());
    const std::string cache = archives->CacheDir();
    EXPECT_EQ(Names(cache + "c1"), (std::set<std::string>{"root", "sub"}));
    // Previews of a collection this node no longer hosts.
    write(cache + "gone/x/f9-1-1.000000000.png", TinyPng("x"));

    // The sub-folder is gone from the listing: its previews go with the next build.
    Store({File("f1", "a.jpg")}, "m2");
    ASSERT_TRUE(Get("root", "m2").get());
    EXPECT_EQ(Names(cache + "c1"), std::set<std::string>{"root"});
    EXPECT_EQ(Names(cache), std::set<std::string>{"c1"});
}

TEST_F(ThumbnailArchivesTest, APreviewBeingMadeIsNotDroppedUnderItsBuild) {
    ASSERT_TRUE(hosts().Init("abc"));
    ASSERT_TRUE(hosts().Update("addcollection", "c1", nullptr));
    write(folder + "/Sub/d.png", "d");
    Store(
        {File("f1", "a.jpg"),
         {{"fileId", "sub"},
          {"type", "folder"},
          {"name", "Sub"},
          {"path", folder + "/Sub"},
          {"children",
           {{{"fileId", "f5"}, {"type", "file"}, {"name", "d.png"}, {"path", folder + "/Sub"}}}}}});
    generator.holdOnly = "d.png";
    generator.Hold();
    auto sub = Get("sub");
    generator.WaitStarted();
    // The sub-folder leaves the listing while its archive is being built from the one before;
    // the build of another folder, which drops the previews of folders gone, leaves it alone.
    Store({File("f1", "a.jpg")}, "m2");
    ASSERT_TRUE(Get("root", "m2").get());
    generator.Release();
    ASSERT_TRUE(sub.get());
    EXPECT_EQ(ZipEntries(archives->ArchivePath("c1", "sub")),
              std::set<std::string>{"f5_thumb.png"});
}
