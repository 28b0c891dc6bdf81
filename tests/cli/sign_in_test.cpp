/*
 * Runs the sign-in command in-process on a scratch folder and judges it by exit code, printed text
 * and the two JSON files it leaves: recent_login.json in the application folder and host.json in
 * the account's own subfolder. The tests expect 0 for success, 1 when files already there make it
 * refuse, and 64 for bad arguments. Each test gets a new fixture and so a new folder, while the
 * table tests run their cases one after another on the same folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/SignInCommand.h"
#include "common/Sandbox.h"
#include "foundation/StringUtil.h"

using nlohmann::json;

namespace {

// A scratch application folder; sign-in runs on it as the command line would.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty root would make appDir "/Quillmere/", outside the scratch folder; a fatal
        // failure here keeps the test body from running.
        ASSERT_FALSE(dir.path().empty());
        appDir = root + "/Quillmere/";
        // The account's folder is named by the MD5 of "+", country code and mobile joined, so 91
        // and 9876543210 hash as "+919876543210".
        userDir = appDir + StringUtil::Md5("+919876543210") + "/";
    }
    // Clears both texts first, so that they hold this call's output alone.
    int run(std::vector<std::string> args) {
        out.clear();
        err.clear();
        args.insert(args.end(), {"--app-dir", appDir});
        return SignInCommand::Run(args, root + "/config", root + "/Documents", out, err);
    }
    static std::vector<std::string> account() {
        return {"--ccode", "91", "--mobile", "9876543210"};
    }
    static void write(const std::string& path, const std::string& text) {
        qmtest::WriteFile(path, text);
    }
    static std::string read(const std::string& path) { return qmtest::ReadFile(path); }
    json host() { return json::parse(read(userDir + "host.json")); }

    // No account: signing in makes one.
    const qmtest::TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    const std::string root = dir.path();
    std::string appDir, userDir, out, err;
};

TEST_F(SignInTest, AFreshServerGetsTheRecordAndARegistryNamingTheNode) {
    auto args = account();
    args.insert(args.end(),
                {"--name", "Living-room server", "--collections-dir", root + "/srv/collections/"});
    ASSERT_EQ(run(args), 0) << err;
    EXPECT_EQ(json::parse(read(appDir + "recent_login.json")),
              json({{"ccode", "91"}, {"mobile", "9876543210"}}));
    json h = host();
    ASSERT_EQ(h["clients"].size(), 1u);
    const json entry = h["clients"][0];
    EXPECT_EQ(entry["type"], "homeserver");
    EXPECT_EQ(entry["hs_name"], "Living-room server");
    EXPECT_EQ(entry["collection_ids"], json::array());
    EXPECT_FALSE(entry["udid"].get<std::string>().empty());
    EXPECT_EQ(h["display_name"], "Living-room server");  // what the node registers with
    // The final slash given above is gone from the stored path.
    EXPECT_EQ(h["default_collection_save_path"], root + "/srv/collections");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/srv/collections"));
    EXPECT_NE(out.find("Living-room server"), std::string::npos) << out;

    // Again for the same account: the node keeps its device id and name; a new folder is taken.
    const std::string record = read(appDir + "recent_login.json");
    ASSERT_EQ(
        run({"--ccode", "+91", "--mobile", "9876543210", "--collections-dir", root + "/other"}), 0)
        << err;
    // The record staying equal shows that "+91" is stored as "91".
    EXPECT_EQ(read(appDir + "recent_login.json"), record);
    EXPECT_EQ(host()["clients"], json::array({entry}));
    EXPECT_EQ(host()["default_collection_save_path"], root + "/other");
}

TEST_F(SignInTest, WhatItFindsDecidesWhatItWrites) {
    struct Case {
        const char* what;
        const char* record;  // recent_login.json before; nullptr: none
        const char* hosts;   // host.json before; nullptr: none
        int code;
        // Read only when the case has a record; likewise hostKept needs a registry.
        bool recordKept;  // the record is byte for byte what it was
        bool hostKept;
    } cases[] = {
        {"another account's record", R"({"ccode":"44","mobile":"7700900123"})", nullptr, 1, true,
         true},
        {"a record that does not parse", "{\"ccode\":", nullptr, 1, true, true},
        {"an empty record holds nothing to keep", "", nullptr, 0, false, false},
        {"a registry that does not parse", nullptr, "{broken", 1, false, true},
        {"an empty registry may be a write in progress", nullptr, "", 1, false, true},
        {"the desktop client's registry gains the node", R"({"ccode":"91","mobile":"9876543210"})",
         R"({"clients":[{"udid":"desk","type":"react-electron"}],"display_name":"Asha","udp_port_ui":"49152"})",
         0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each case, not after, so the last case's files survive for the checks
        // below the loop.
        std::filesystem::remove_all(appDir);
        if (c.record) write(appDir + "recent_login.json", c.record);
        if (c.hosts) write(userDir + "host.json", c.hosts);
        EXPECT_EQ(run(account()), c.code) << err;
        EXPECT_EQ(err.empty(), c.code == 0) << err;
        if (c.record) {
            // Compares two truths, so with recordKept false the file must have changed, as for the
            // empty record.
            EXPECT_EQ(read(appDir + "recent_login.json") == c.record, c.recordKept);
        }
        if (c.hosts) {
            EXPECT_EQ(read(userDir + "host.json") == c.hosts, c.hostKept);
        } else if (c.code != 0) {
            // Having refused over the record, the command must not have started a registry.
            EXPECT_FALSE(std::filesystem::exists(userDir + "host.json"));
        }
        // A refusal writes nothing at all.
        EXPECT_TRUE(c.code == 0 || c.record ||
                    !std::filesystem::exists(appDir + "recent_login.json"));
    }
    // The last case: the desktop client's entry and settings stay beside the node's new entry.
    json h = host();
    ASSERT_EQ(h["clients"].size(), 2u);
    EXPECT_EQ(h["clients"][0]["udid"], "desk");
    EXPECT_EQ(h["clients"][1]["type"], "homeserver");
    EXPECT_EQ(h["display_name"], "Asha");
    EXPECT_EQ(h["udp_port_ui"], "49152");
    // With no --collections-dir, the path is "Quillmere" under the documents folder that run
    // passes.
    EXPECT_EQ(h["default_collection_save_path"], root + "/Documents/Quillmere");
}

TEST_F(SignInTest, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
    using V = std::vector<std::string>;
    // The last case ends in a bare --name, after which run appends --app-dir, so the command sees
    // an option where the value belongs.
    const V cases[] = {
        {"--ccode", "91"},
        {"--mobile", "9876543210"},
        {"--ccode", "9a", "--mobile", "9876543210"},
        {"--ccode", "91", "--mobile", "98765 43210"},
        {"--ccode", "91", "--mobile", "1/../2"},
        {"--ccode", "91", "--mobile", "9876543210", "--name", "two\nlines"},
        {"--ccode", "91", "--mobile", "9876543210", "--name", ""},
        {"--ccode", "91", "--mobile", "9876543210", "--headless"},
        {"--ccode", "91", "--mobile", "9876543210", "--name"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(run(args), 64) << args.back();
        EXPECT_FALSE(err.empty());
        // SetUp only computes appDir, so its absence shows that no case so far has written there.
        EXPECT_FALSE(std::filesystem::exists(appDir)) << args.back();
    }
}

}  // namespace
