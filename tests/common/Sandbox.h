// The one place tests get a scratch folder from.
//  - qmtest::TempDir: a folder of the test's own, removed with everything in it at the end. Every
//    test binary can use it (rtc's too).
//  - Sandbox: a gtest fixture on a TempDir with HOME and the XDG folders pointed into it, and the
//    store of one signed-in account (+91 98765, "Asha", device "abc") made on it. There where the
//    test sees the store.
//  - ServiceSandbox: a Sandbox that starts the service core on that folder, with no gateway.
//    There where the test sees the service.
// What a test sees is what its libraries show (src/CMakeLists.txt), hence the __has_include.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmtest {

// Writes text to path, making its folders.
inline void WriteFile(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The whole file; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
public:
    // A new folder under base (the system's temporary folder unless given); path() is "" when it
    // could not be made there.
    explicit TempDir(const std::string& base = std::filesystem::temp_directory_path().string()) {
        std::string name = base + "/qm-test-XXXXXX";
        if (::mkdtemp(name.data())) mPath = std::move(name);
    }
    ~TempDir() {
        if (mPath.empty()) return;
        std::error_code ec;
        MakeRemovable(mPath);  // a test may have taken the rights of a folder away
        std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // path() + "/" + name.
    std::string operator/(std::string_view name) const { return mPath + "/" + std::string(name); }

private:
    static void MakeRemovable(const std::filesystem::path& dir) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) MakeRemovable(it->path());
    }

    std::string mPath;
};

}  // namespace qmtest

#if __has_include("store/AccountSession.h")
#include "store/AccountSession.h"

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::make_unique<qmtest::TempDir>();
        ASSERT_FALSE(dir->path().empty()) << "no temporary folder";
        root = dir->path();
        // What the platform reads its folders from; given back as they were at the end.
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const char* was = getenv(var);
            mEnvironment.emplace_back(var, was ? std::optional<std::string>(was) : std::nullopt);
            setenv(var, root.c_str(), 1);
        }
        appDir = root + "/Quillmere/";
        account = std::make_unique<AccountSession>(
            appDir, std::make_shared<Account>("91", "98765", "Asha"));
        account->Self().SetUdid("abc");
        userDir = account->UserDir();
        std::filesystem::create_directories(userDir);
    }
    void TearDown() override {
        account.reset();
        dir.reset();
        for (const auto& [var, was] : mEnvironment) {
            if (was)
                setenv(var.c_str(), was->c_str(), 1);
            else
                unsetenv(var.c_str());
        }
        mEnvironment.clear();
    }

    static void write(const std::string& path, std::string_view text) {
        qmtest::WriteFile(path, text);
    }
    static std::string read(const std::string& path) { return qmtest::ReadFile(path); }
    HostRegistry& hosts() { return account->Hosts(); }
    Collections& collections() { return account->Collections(); }
    Groups& groups() { return account->Groups(); }
    CollectionPermissions& permissions() { return account->Permissions(); }
    std::string hostFile() const { return userDir + "host.json"; }
    std::string metadataFile() const { return userDir + "metadata.json"; }

    std::unique_ptr<qmtest::TempDir> dir;
    std::string root, appDir, userDir;  // root: the folder itself, without a final "/"
    std::unique_ptr<AccountSession> account;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> mEnvironment;
};
#endif

#if __has_include("service/ServiceCore.h")
#include "service/ServiceCore.h"
#include "store/NetworkStatus.h"

class ServiceSandbox : public Sandbox {
protected:
    void TearDown() override {
        service.reset();  // before the account and the folder
        Sandbox::TearDown();
    }

    // The network is always there: the service's checks find it at once.
    struct NetworkUp : NetworkStatus {
        int getInternetStatus() override { return Satisfied; }
        std::string LocalAddress() override { return "192.0.2.1"; }
    };
    // (Re)starts the service on this folder with no gateway and no pause before it reacts, telling
    // listener. It signs in the account whose record appDir holds (recent_login.json), if any.
    ServiceCore& startService(StatusListener listener) {
        service.reset();
        service = std::make_unique<ServiceCore>(ServiceCore::Settings{"", "", appDir, &network});
        service->SetSettleDelayMs(0);
        service->SetStatusListener(std::move(listener));
        service->Init();
        service->Start();
        return *service;
    }

    NetworkUp network;
    std::unique_ptr<ServiceCore> service;
};
#endif
