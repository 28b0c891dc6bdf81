/*
 * Checks how the registry of clients in host.json is read, changed and written back. Tests seed
 * the file, call Init, Update or a query on the registry, then parse the file again to compare it
 * with what was expected. The node's own udid is "abc" in most of them, and entries with similar
 * ids stand beside it to show that matching is exact. Several tests call Update without Init, so
 * Update has to pick up the file's current content by itself. The failure tests break one step at
 * a time and expect an Error that names it.
 */
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <functional>

#include "common/Sandbox.h"
#include "foundation/StringUtil.h"
#include "store/HostRegistry.h"

class HostRegistryTest : public Sandbox {
protected:
    // Replaces the file behind the registry's back, so what the registry held in memory may be out
    // of date afterwards.
    void host(const json& j) { write(hostFile(), j.dump()); }
    // Throws on text that is not JSON, so the test with broken files compares the raw text
    // instead.
    json readHost() { return json::parse(read(hostFile())); }
    static json desktop() { return {{"udid", "desk"}, {"type", "react-electron"}}; }
};

TEST_F(HostRegistryTest, UpdateFindsOnlyThisNodesEntry) {
    struct Case {
        const char* what;
        json clients;
        const char* action;
        size_t expectClients;
        bool hasOwnEntry;   // an entry with udid "abc" afterwards
        const char* dndOn;  // the entry whose "dnd" became "on", if any
    } cases[] = {
        {"other node only: ours is appended",
         json::array({desktop(), {{"udid", "other"}, {"type", "homeserver"}}}), "dnd-on", 3, true,
         nullptr},
        {"a udid containing ours is another device",
         json::array({{{"udid", "xabcx"}, {"type", "homeserver"}}}), "dnd-on", 2, true, nullptr},
        {"hs- prefixed id is ours", json::array({{{"udid", "hs-abc"}, {"type", "homeserver"}}}),
         "dnd-on", 1, false, "hs-abc"},
        {"our entry", json::array({desktop(), {{"udid", "abc"}, {"type", "homeserver"}}}), "dnd-on",
         2, true, "abc"},
        {"remove of a missing entry does nothing", json::array({desktop()}), "removeudid", 1, false,
         nullptr},
        {"remove of our entry", json::array({desktop(), {{"udid", "abc"}, {"type", "homeserver"}}}),
         "removeudid", 1, false, nullptr},
    };
    for (const auto& c : cases) {
        host({{"clients", c.clients}, {"display_name", "Asha"}});
        hosts().Update(c.action, "", nullptr);
        json h = readHost();
        ASSERT_EQ(h["clients"].size(), c.expectClients) << c.what;
        bool own = false;
        for (const auto& cl : h["clients"]) {
            // Compares with "abc" exactly. In the "hs-abc" row the entry is treated as the node's
            // own, yet this stays false because the id keeps its prefix.
            own = own || cl["udid"] == "abc";
            const bool on = cl.contains("dnd") && cl["dnd"] == "on";
            // Exactly the entry named in dndOn may be on, and none when it is null. The first two
            // rows show that an entry appended by "dnd-on" does not itself get the value "on".
            EXPECT_EQ(on, c.dndOn != nullptr && cl["udid"] == c.dndOn)
                << c.what << " " << cl.dump();
        }
        EXPECT_EQ(own, c.hasOwnEntry) << c.what;
    }
    // A node entry the node creates has exactly these keys.
    host({{"clients", json::array()}});
    hosts().Update("login-at", "", nullptr);
    json h = readHost();
    // The file had no system_id, so one of 32 characters is made along with the node's entry.
    EXPECT_EQ(h["system_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(h["ccode"], "91");
    json entry = h["clients"][0];
    EXPECT_EQ(entry["type"], "homeserver");
    EXPECT_EQ(entry["hs_name"], "Asha");
    EXPECT_EQ(entry["collection_ids"], json::array());
}

TEST_F(HostRegistryTest, CollectionIdsNormalisedAndMatchedWhole) {
    // Ids may arrive as comma-separated text. "c1, c2 ,c1" is split, trimmed and stripped of
    // repeats in order of first appearance, giving ["c1","c2"].
    host({{"clients",
           json::array({{{"udid", "abc"}, {"type", "homeserver"}, {"collection_ids", "c1, c2 ,c1"}},
                        {{"udid", "desk"}, {"type", "react-electron"}},
                        {{"udid", "n2"},
                         {"type", "homeserver"},
                         {"collection_ids", json::array({"xc1", "c10"})}}})}});
    ASSERT_TRUE(hosts().Init("abc"));
    json h = readHost();
    EXPECT_EQ(h["clients"][0]["collection_ids"], json::array({"c1", "c2"}));
    EXPECT_EQ(h["clients"][1]["collection_ids"], json::array());  // missing becomes empty
    EXPECT_TRUE(hosts().IsHost("c2"));
    // c10 belongs to n2, so IsHost looks beyond the node's own entry. "c" is part of several ids
    // but equals none, so it is not hosted.
    EXPECT_TRUE(hosts().IsHost("c10"));
    EXPECT_FALSE(hosts().IsHost("c"));
    EXPECT_FALSE(hosts().IsHost(""));

    hosts().Update("addcollection", "c1", nullptr);  // already listed
    hosts().Update("addcollection", "c", nullptr);   // a prefix of listed ids is still a new id
    // New ids go at the end, and the repeated "c1" adds nothing.
    EXPECT_EQ(readHost()["clients"][0]["collection_ids"], json::array({"c1", "c2", "c"}));
    hosts().Update("removecollection", "c", nullptr);
    hosts().Update("removecollection", "nope", nullptr);
    // Removing "c" takes out that id alone and leaves "c1" and "c2", which begin with it; removing
    // an unknown id changes nothing.
    EXPECT_EQ(readHost()["clients"][0]["collection_ids"], json::array({"c1", "c2"}));
    EXPECT_FALSE(hosts().IsHost("c"));

    json rows = hosts().GetHostCollectionIds();
    // There is a row for each client, the desktop included; is_hs tells the two kinds apart.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["is_hs"], true);
    EXPECT_EQ(rows[1]["is_hs"], false);
}

TEST_F(HostRegistryTest, RecentClientAndSystemId) {
    host(
        {{"clients",
          json::array(
              {desktop(),
               {{"udid", "n1"}, {"type", "homeserver"}, {"login_at", "2026-01-01 10:00:00.000"}},
               {{"udid", "n2"}, {"type", "homeserver"}, {"login_at", "2026-01-01 10:00:00.500"}},
               {{"udid", "n3"}, {"type", "homeserver"}, {"login_at", "2025-01-01 10:00:00.000"}}})},
         {"udp_port_ui", 49152},
         {"display_name", "Asha"},
         {"system_id", "sys-1"}});
    ASSERT_TRUE(hosts().Init(""));
    json recent = hosts().GetRecentClient();
    // Fractions of a second do not count: n1 at .000 and n2 at .500 tie although n2 is later, and
    // n3 is a year older.
    EXPECT_EQ(recent["udid"], "n1");  // equal times: the first wins
    // The answer combines sources: the udid comes from the chosen node, react_udid from the
    // desktop's entry and the port from the file's top level.
    EXPECT_EQ(recent["react_udid"], "desk");
    EXPECT_EQ(recent["udp_port_ui"], 49152);
    EXPECT_EQ(hosts().GetRecentClientUdid(), "n1");
    // The id comes back as JSON text, quotes included, while an unknown udid gives a plain empty
    // string.
    EXPECT_EQ(hosts().GetHostSystemId(""), "\"sys-1\"");
    EXPECT_EQ(hosts().GetHostSystemId("n2"), "\"sys-1\"");
    EXPECT_EQ(hosts().GetHostSystemId("unknown"), "");
}

TEST_F(HostRegistryTest, FilesThatDoNotParseAreNeverRewrittenAndSaidSoOnce) {
    std::vector<std::string> notices;
    hosts().SetUnusableNotice([&](const std::string& path) { notices.push_back(path); });
    // Three ways to be unusable: broken syntax, valid JSON that is not an object, and an empty
    // file.
    for (const char* text : {"{broken", "[1,2]", ""}) {
        write(hostFile(), text);
        EXPECT_FALSE(hosts().Init("abc")) << text;
        hosts().Update("addudid", "", nullptr);
        hosts().Update("dnd-on", "", nullptr);
        hosts().Update("update-udpport-service", "0", nullptr);
        EXPECT_EQ(read(hostFile()), text);
        // Once for all those reads; again only after a read found the file usable.
        EXPECT_EQ(notices, std::vector<std::string>{hostFile()}) << text;
        // A good read arms the notice again. The list is then cleared, so each round expects
        // exactly one entry.
        write(hostFile(), json({{"clients", json::array()}}).dump());
        EXPECT_TRUE(hosts().Init("abc"));
        notices.clear();
    }
    std::filesystem::remove(hostFile());
    hosts().Update("dnd-on", "", nullptr);
    EXPECT_FALSE(std::filesystem::exists(hostFile()));  // only the node's own entry starts a file
    // A missing file is not an unusable one, so it raises no notice.
    EXPECT_TRUE(notices.empty());
}

TEST_F(HostRegistryTest, WithoutTheDesktopClientTheNodesEntryStartsTheRegistry) {
    struct Case {
        const char* what;
        const char* before;  // nullptr: no file
        const char* udid;
        bool result;
        const char* kept;  // a top-level key that must survive, if any
    } cases[] = {
        {"no file and no udid yet", nullptr, "", false, nullptr},
        {"no clients", R"({"udp_port_ui":"49152","default_collection_save_path":"/srv/c"})", "abc",
         true, "default_collection_save_path"},
        {"no file", nullptr, "abc", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row wrote, so a row without "before" really starts with no
        // file.
        std::filesystem::remove_all(userDir);
        if (c.before) write(hostFile(), c.before);
        EXPECT_EQ(hosts().Init(c.udid), c.result);
        // Without a udid there is no entry to write, so the refused start must leave no file
        // behind and there is nothing further to compare.
        if (!c.result) {
            EXPECT_FALSE(std::filesystem::exists(hostFile()));
            continue;
        }
        json h = readHost();
        EXPECT_EQ(h["clients"], json::array({{{"udid", "abc"},
                                              {"type", "homeserver"},
                                              {"hs_name", "Asha"},
                                              {"collection_ids", json::array()}}}));
        EXPECT_EQ(h["ccode"], "91");
        EXPECT_EQ(h["mobile"], "98765");
        EXPECT_EQ(h["system_id"].get<std::string>().size(), 32u);
        // With no key to look for, the left side is already true and contains is not called with a
        // null pointer.
        EXPECT_TRUE(!c.kept || h.contains(c.kept));
    }
    // The next start finds the node's udid there, and registers with it again.
    AccountSession next(appDir, std::make_shared<Account>("91", "98765"));
    EXPECT_TRUE(next.Hosts().Init(""));
    EXPECT_EQ(next.Hosts().GetRecentClient()["udid"], "abc");
}

TEST_F(HostRegistryTest, InitHostRegistryReportsThePortOfTheHostFile) {
    // The user folder is named by the MD5 of "+", country code and number joined together. The
    // test stops here if that differs, since it writes to this path next.
    ASSERT_EQ(userDir, appDir + StringUtil::Md5("+9198765") + "/");
    write(userDir + "host.json",
          json({{"clients",
                 json::array({{{"udid", "n1"}, {"type", "homeserver"}, {"udp_port_ui", "777"}}})},
                {"display_name", "Asha"}})
              .dump());
    json out;
    EXPECT_TRUE(account->InitHostRegistry(out));
    EXPECT_EQ(out["display_name"], "Asha");
    EXPECT_EQ(out["udp_port_ui"], "");  // the file's top level has no port
    EXPECT_EQ(hosts().HostFile(), userDir + "host.json");
}

TEST_F(HostRegistryTest, FailedWritesAreReportedAndMemoryKeepsTheFile) {
    const json before = {{"clients", json::array({{{"udid", "abc"},
                                                   {"type", "homeserver"},
                                                   {"collection_ids", json::array({"c1"})}}})}};
    // arrange runs after a successful Init, so memory already holds c1 when the failure comes. A
    // code of 0 means that no system error number goes with the failure.
    struct Case {
        const char* what;
        std::function<void()> arrange;  // after host.json is written
        const char* action;
        const char* failed;  // Error::what
        int code;
    } cases[] = {
        // A full disk, which stops root too: files may not grow past 16 bytes.
        {"no room",
         [&] {
             rlimit tiny{16, RLIM_INFINITY};
             signal(SIGXFSZ, SIG_IGN);
             setrlimit(RLIMIT_FSIZE, &tiny);
         },
         "addcollection", "write", EFBIG},
        {"host.json is a folder",
         [&] {
             std::filesystem::remove(hostFile());
             std::filesystem::create_directories(hostFile());
         },
         "addcollection", "read", 0},
        {"no device id", [&] { account->Self().SetUdid(""); }, "dnd-on", "dnd-on", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the whole folder, since an earlier row may have left a folder where host.json
        // belongs.
        std::filesystem::remove_all(userDir);
        host(before);
        ASSERT_TRUE(hosts().Init("abc"));
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        c.arrange();
        Error error;
        const bool ok = hosts().Update(c.action, "c2", nullptr, &error);
        // The limit is lifted right after the call, before test output or other writes can run
        // into it.
        setrlimit(RLIMIT_FSIZE, &saved);
        // The last row empties the device id; setting it each time keeps the rows independent.
        account->Self().SetUdid("abc");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.what, c.failed) << error.message();
        EXPECT_EQ(error.code, c.code) << error.message();
        EXPECT_NE(error.message().find(hostFile()), std::string::npos) << error.message();
        // Memory says what the file says: c2 is not hosted, c1 still is.
        EXPECT_FALSE(hosts().IsHost("c2"));
        EXPECT_TRUE(hosts().IsHost("c1"));
        // The row that puts a folder in place of host.json has no file to compare with memory.
        if (std::filesystem::is_regular_file(hostFile())) {
            EXPECT_EQ(readHost(), hosts().GetHost());
        }
    }

    // A new registry in a folder that cannot be made.
    HostRegistry orphan(root + "/missing/sub/host.json", account->Self());
    Error error;
    EXPECT_FALSE(orphan.Update("addudid", "", nullptr, &error));
    EXPECT_EQ(error.what, "create folder");
    EXPECT_EQ(error.code, ENOENT);
    // Nothing to change is no failure.
    host(before);
    EXPECT_TRUE(hosts().Update("removeudid", "", nullptr));
    // The first removal took the entry out, so this one finds none and still succeeds.
    EXPECT_TRUE(hosts().Update("removeudid", "", nullptr));
}
