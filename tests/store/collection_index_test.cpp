/*
 * Changes real folders on disk while the collection index watches them, and checks that the stored
 * listing catches up without another full run. SetUp registers this node in host.json and collects
 * the index's log lines; host() then stores the collections and runs the scan that starts their
 * watch. A test sets the index settings before host(), waits until IsLive() holds, makes its
 * change, and polls until the stored entry equals a new scan. The last two tests cover collections
 * that cannot be watched or stop being watched, where GenerateFullMetaData() has to do the work.
 */
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Sandbox.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/CollectionIndex.h"
#include "store/Collections.h"
#include "store/FolderListing.h"
#include "store/HostRegistry.h"

namespace fs = std::filesystem;

// The live index against a fresh full scan: after a change has settled, the stored listing and
// digest are those a scan of the folder makes now.
class CollectionIndexTest : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        // The registry has to be on disk before Init reads it: node "abc" as a homeserver that
        // hosts nothing yet.
        write(hostFile(), json({{"clients", json::array({{{"udid", "abc"},
                                                          {"type", "homeserver"},
                                                          {"collection_ids", json::array()}}})}})
                              .dump());
        ASSERT_TRUE(hosts().Init("abc"));
        Log::SetOutput(
            [this](Log::Level, std::string_view line) {
                // Only the index's own lines count, since two tests expect exactly one of them and
                // another component's warning would spoil that number.
                if (line.find("CollectionIndex::") == std::string_view::npos) return;
                // A line may be logged on another thread while the test reads the list.
                std::lock_guard lock(mLinesLock);
                mLines.emplace_back(line);
            },
            Log::Level::Warning);
    }
    void TearDown() override {
        // The sink captures this fixture, so it is taken out before anything is torn down.
        Log::SetOutput({}, Log::Level::Warning);
        Sandbox::TearDown();
    }

    // A collection folder with files at the top, in sub-folders and deeper.
    std::string makeFixture(const std::string& name) {
        // Four folders, counting the top one: itself, "sub", "sub/deep" and "two". The watch limit
        // test relies on this number.
        const std::string folder = root + "/" + name;
        write(folder + "/a.jpg", "one");
        write(folder + "/sub/b.txt", "two");
        write(folder + "/sub/deep/c.png", "three");
        write(folder + "/two/d.jpg", "four");
        return folder;
    }

    // Hosts the folders as collections c0, c1, ... and scans them (which starts their watch).
    void host(const std::vector<std::string>& folders) {
        // The position in the list gives the id, so folders[5] is collection "c5". All share one
        // name, and only id and path tell them apart.
        json list = json::array();
        for (size_t i = 0; i < folders.size(); ++i)
            list.push_back({{"id", "c" + std::to_string(i)},
                            {"name", base64_encode("Photos")},
                            {"path", base64_encode(folders[i])},
                            {"file_id", FolderListing::FileId({{"path", folders[i]}}, "+9198765")},
                            {"owner_ccode", "91"},
                            {"owner_mobile", "98765"}});
        // The order matters: the list stores the entries, UpdateHostInfo makes this node their
        // host, and the full run then scans what it hosts.
        collections().UpdateCollectionInfo({{"collections", list}});
        collections().UpdateHostInfo();
        collections().GenerateFullMetaData();
    }

    // The stored collection and a fresh full scan of its folder, without the scans' times.
    std::pair<json, json> storedAndFresh(const std::string& cid) {
        json stored, fresh;
        collections().Get(cid, stored);
        collections().Generate(stored, fresh);
        // These two keys hold times of the scan itself and would make equal listings compare as
        // different.
        for (json* doc : {&stored, &fresh})
            for (const char* key : {"last_sync", "last_update"}) doc->erase(key);
        return {stored, fresh};
    }

    // Waits until the stored listing of cid is the one a scan makes now (at most 10 s).
    void expectSettled(const std::string& cid, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The change is already on disk, so the fresh side shows it at once and the two differ
        // until the index has caught up. Both sides are taken anew in each round.
        auto [stored, fresh] = storedAndFresh(cid);
        while (stored != fresh && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::tie(stored, fresh) = storedAndFresh(cid);
        }
        EXPECT_EQ(stored, fresh) << what;
        // Rules out that the two sides agree only because neither has a digest.
        EXPECT_EQ(stored["md5"].get<std::string>().size(), 32u) << what;
    }

    // Waits for the index to take the watch requests (at most 5 s); true when it did.
    static bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asks once more after the loop, so a condition met during the last sleep still counts.
        return done();
    }

    std::vector<std::string> lines() {
        // Returns a copy made under the lock, so the caller can go through it while more lines
        // arrive.
        std::lock_guard lock(mLinesLock);
        return mLines;
    }

private:
    std::mutex mLinesLock;
    std::vector<std::string> mLines;
};

TEST_F(CollectionIndexTest, ChangesSettleIntoTheListingAFullScanMakes) {
    collections().SetIndexSettings({.settleMs = 50});
    // Lies beside the collection folders, not in them: "f" is moved in, "h" is the target of a
    // link, and the folder moved out ends up here.
    const std::string outside = root + "/outside";
    write(outside + "/e.jpg", "five");
    write(outside + "/f/g.jpg", "six");
    write(outside + "/h/i.jpg", "seven");

    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> change;
    };
    const std::vector<Case> cases = {
        {"create", [](const std::string& f) { write(f + "/sub/new.jpg", "new"); }},
        {"modify", [](const std::string& f) { write(f + "/sub/deep/c.png", "three, longer"); }},
        {"delete", [](const std::string& f) { fs::remove(f + "/sub/b.txt"); }},
        {"rename within",
         [](const std::string& f) {
             // First a single file changes folder, then a whole folder with its content, whose
             // paths below it all change without the files being touched.
             fs::rename(f + "/sub/b.txt", f + "/two/b2.txt");
             fs::rename(f + "/sub/deep", f + "/two/deeper");
         }},
        {"move in from outside",
         [&](const std::string& f) { fs::rename(outside + "/f", f + "/sub/f"); }},
        {"move out",
         [&](const std::string& f) {
             // The last two characters of the folder's name keep the target apart: "col15" gives
             // "two-15".
             fs::rename(f + "/two", outside + "/two-" + f.substr(f.size() - 2));
         }},
        {"burst of 1000 files",
         [](const std::string& f) {
             // The folder "burst" is new too, so files can land in it before it is watched; they
             // must be listed all the same.
             for (int i = 0; i < 1000; ++i)
                 write(f + "/sub/burst/p" + std::to_string(i) + ".jpg", "x");
         }},
        {"sub-folder removed", [](const std::string& f) { fs::remove_all(f + "/sub"); }},
        {"link loop and a link out added",
         [&](const std::string& f) {
             // One link leads back to the collection's top from below it, the other out of the
             // collection.
             fs::create_directory_symlink(f, f + "/sub/deep/loop");
             fs::create_directory_symlink(outside + "/h", f + "/two/out");
         }},
        {"file at the top", [](const std::string& f) { write(f + "/top.txt", "top"); }},
    };
    std::vector<std::string> folders;
    // Starting at 10 gives each of the ten cases a two-digit ending, "col10" to "col19", which the
    // "move out" case cuts off again. With a folder of its own, no case sees another's change.
    for (size_t i = 0; i < cases.size(); ++i)
        folders.push_back(makeFixture("col" + std::to_string(10 + i)));
    host(folders);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string cid = "c" + std::to_string(i);
        // A change made before the watch stands could be picked up by the first scan and would
        // prove nothing about the watch.
        ASSERT_TRUE(waitFor([&] { return collections().IsLive(cid); })) << cases[i].name;
        const std::string before = storedAndFresh(cid).first["md5"];
        cases[i].change(folders[i]);
        expectSettled(cid, cases[i].name);
        // Without this a change that neither the index nor the scan notices would pass as settled.
        EXPECT_NE(storedAndFresh(cid).first["md5"], before) << cases[i].name;
        EXPECT_TRUE(collections().IsLive(cid)) << cases[i].name;
    }
    // metadata.json holds what memory holds.
    json file = json::parse(read(metadataFile()));
    EXPECT_EQ(file["c0"], collections().GetCollections()["c0"]);
    // A change made after a folder was moved out of a collection is not its concern any more.
    const std::string movedOut = outside + "/two-" + folders[5].substr(folders[5].size() - 2);
    const json c5 = collections().GetCollections()["c5"];
    write(movedOut + "/late.jpg", "late");
    // Six times the settle time of 50 ms, enough for a wrong update to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(collections().GetCollections()["c5"], c5);
}

TEST_F(CollectionIndexTest, WatchLimitFallsBackToPeriodicScansWithOneLogLine) {
    collections().SetIndexSettings({.settleMs = 50, .maxWatches = 2});  // the fixture has 4 folders
    const std::string folder = makeFixture("Photos");
    host({folder});
    // IsLive() is also false before the index has tried, so the test waits for the log line, which
    // shows that the attempt was made and given up.
    EXPECT_TRUE(waitFor([&] { return !lines().empty(); }));
    EXPECT_FALSE(collections().IsLive("c0"));

    // The periodic job scans it as before; the reason is not logged again.
    write(folder + "/sub/new.jpg", "new");
    collections().GenerateFullMetaData();
    // Compared at once, with no polling: the scan is done when GenerateFullMetaData returns.
    auto [stored, fresh] = storedAndFresh("c0");
    EXPECT_EQ(stored, fresh);
    collections().GenerateFullMetaData();
    // Leaves time for a second line that would come late.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("limit of watched folders"), std::string::npos) << logged[0];
}

TEST_F(CollectionIndexTest, RemovedCollectionFolderIsLostAndWatchedAgainWhenBack) {
    collections().SetIndexSettings({.settleMs = 50});
    const std::string folder = makeFixture("Photos");
    host({folder});
    ASSERT_TRUE(waitFor([&] { return collections().IsLive("c0"); }));
    // Moves the collection's top folder itself, so its path is gone while the files live on under
    // another name.
    fs::rename(folder, root + "/Photos-old");
    EXPECT_TRUE(waitFor([&] { return !collections().IsLive("c0"); }));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("removed or replaced"), std::string::npos) << lines()[0];

    // Back in its place: the periodic job scans it and watches it again.
    makeFixture("Photos");
    write(folder + "/back.jpg", "back");
    collections().GenerateFullMetaData();
    EXPECT_TRUE(waitFor([&] { return collections().IsLive("c0"); }));
    // Written once the watch stands again, and no full run follows, so only the new watch can
    // bring it into the listing.
    write(folder + "/sub/after.jpg", "after");
    expectSettled("c0", "watched again");
}
