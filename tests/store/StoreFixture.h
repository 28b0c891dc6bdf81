// A temporary application folder with every XDG variable pointed into it, and the store of one
// signed-in account (+91 98765, "Asha", device "abc") made on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/AccountSession.h"

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-store-XXXXXX";
        root = mkdtemp(tmpl);
        // Set before the session is built, so that whatever it looks up in the environment lands
        // in this folder. The variables belong to the process and stay set until the next SetUp
        // points them elsewhere.
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            setenv(var, root.c_str(), 1);
        appDir = root + "/Quillmere/";
        account = std::make_unique<AccountSession>(appDir, std::make_shared<Account>("91", "98765", "Asha"));
        account->Self().SetUdid("abc");
        userDir = account->UserDir();
        std::filesystem::create_directories(userDir);
    }
    void TearDown() override {
        // The session ends before its folder is removed, so nothing it owns can still write there.
        account.reset();
        std::error_code ec;
        // Gives back owner rights a test may have taken from the root, which would stop the
        // removal. With the error code neither call throws.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root, ec);
    }
    void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Replaces the whole file; the temporary stream closes with the statement, so the text can
        // be read back at once.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string, not as a failure.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    AppHost& hosts() { return account->Hosts(); }
    CollectionUtil& collections() { return account->Collections(); }
    GroupUtil& groups() { return account->Groups(); }
    CollectionPermissions& permissions() { return account->Permissions(); }
    std::string hostFile() const { return userDir + "host.json"; }
    std::string metadataFile() const { return userDir + "metadata.json"; }

    std::string root, appDir, userDir;
    std::unique_ptr<AccountSession> account;
};
