#include "common/Sandbox.h"
#include "foundation/StringUtil.h"

using StoreHelpersTest = Sandbox;

TEST_F(StoreHelpersTest, TimeTextsAndPaths) {
    // 2026-02-26 09:22:05 UTC plus 5 ms / 0 ms, in whatever local zone the machine has.
    const uint64_t base = 1772097725ULL * 1000000ULL;
    EXPECT_EQ(StringUtil::FormatTime(base + 5000).substr(19), ".005");
    EXPECT_EQ(StringUtil::FormatTime(base).substr(19), ".000");
    EXPECT_EQ(StringUtil::TimeNow().size(), 23u);

    // The account folder is named by the MD5 of the identity text.
    EXPECT_EQ(account->Self().Identity(), "+9198765");
    EXPECT_EQ(hosts().HostFile(), appDir + StringUtil::Md5("+9198765") + "/host.json");
    EXPECT_EQ(Account("91", "").HasNumber(), false);
    EXPECT_EQ(Account("", "98765").HasNumber(), false);
}

TEST_F(StoreHelpersTest, LastLoginRecordTable) {
    struct Case {
        const char* text;  // nullptr: no file
        bool ok;
        json out;
    } cases[] = {
        {R"({"ccode":91,"mobile":"9876543210"})",
         true,
         {{"untouched", 1},
          {"ccode", "91"},
          {"mobile", "9876543210"},
          {"autologin", ""},
          {"prevccode", ""},
          {"prevmobile", ""}}},
        {R"({"ccode":"1","mobile":"555","auto_login":true,"prev_ccode":"44","prev_mobile":"7"})",
         true,
         {{"untouched", 1},
          {"ccode", "1"},
          {"mobile", "555"},
          {"autologin", "true"},
          {"prevccode", "44"},
          {"prevmobile", "7"}}},
        {"[1,2]",
         true,
         {{"untouched", 1},
          {"ccode", ""},
          {"mobile", ""},
          {"autologin", ""},
          {"prevccode", ""},
          {"prevmobile", ""}}},
        {"{not json", false, {{"untouched", 1}}},
        {"", false, {{"untouched", 1}}},
        {nullptr, false, {{"untouched", 1}}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(appDir + "recent_login.json");
        if (c.text) write(appDir + "recent_login.json", c.text);
        json out = {{"untouched", 1}};
        EXPECT_EQ(Account::ReadSignInRecord(appDir, out), c.ok) << (c.text ? c.text : "(none)");
        EXPECT_EQ(out, c.out) << (c.text ? c.text : "(none)");
        // The tray's launch gate: any record there counts, an empty one too.
        EXPECT_EQ(Account::HasSignInRecord(appDir), c.text != nullptr)
            << (c.text ? c.text : "(none)");
    }
    std::filesystem::remove(appDir + "recent_login.json");
    std::filesystem::create_directory(appDir + "recent_login.json");
    EXPECT_FALSE(Account::HasSignInRecord(appDir));
}

TEST_F(StoreHelpersTest, HostInfoAndValueFromFile) {
    const std::string& user = userDir;
    write(user + "host.json",
          R"({"display_name":"Home","udp_port_ui":49152,"default_collection_save_path":"/srv"})");
    std::string name = "x", port = "y";
    hosts().GetHostInfo(name, port);
    EXPECT_EQ(name, "Home");
    EXPECT_EQ(port, "49152");
    EXPECT_EQ(hosts().GetCollSavePath(), "/srv");
    EXPECT_EQ(HostRegistry::ValueInFile(user + "host.json", "udp_port_ui"), "49152");
    EXPECT_EQ(HostRegistry::ValueInFile(user + "host.json", "missing"), "");

    // A file that is not JSON changes nothing and is left as it was.
    write(user + "host.json", "{broken");
    name = "x";
    port = "y";
    hosts().GetHostInfo(name, port);
    EXPECT_EQ(name + port, "xy");
    EXPECT_EQ(read(user + "host.json"), "{broken");
    EXPECT_EQ(HostRegistry::ValueInFile(user + "host.json", "display_name"), "");
}

TEST_F(StoreHelpersTest, WideConversions) {
    EXPECT_EQ(StringUtil::ToWide("\xf0\x9f\x93\xb7"),
              std::wstring(1, static_cast<wchar_t>(0x1F4F7)));
    EXPECT_EQ(StringUtil::ToWide("caf\xc3\xa9"), std::wstring(L"caf\u00e9"));
    EXPECT_EQ(StringUtil::ToWide("bad \xc3"), L"");
    EXPECT_EQ(StringUtil::ToWide("bad \xff x"), L"");
}
