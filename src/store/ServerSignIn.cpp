/*
 * Checks sign-in values and then sets up a node in a fixed order: application folder, sign-in
 * record, host registry, collections folder. Run reads both existing files before it writes
 * either, so a record of another account or an unusable registry stops it with the two unchanged.
 * A second run for the same account keeps the record and the device id, and changes the name or
 * folder only where the request gives one or the registry has no folder. At the end it reads the
 * registry back before it reports success.
 */
#include "store/ServerSignIn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "foundation/Error.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/Account.h"
#include "store/FileUtil.h"
#include "store/HostRegistry.h"
#include "store/JsonUtil.h"

namespace {
constexpr const char* kTag = "ServerSignIn::";
constexpr const char* kRecord = "recent_login.json";
// What a node's name may take: the gateway shows it to the phones, Base64-encoded.
constexpr size_t kMaxNameBytes = 64;

// Length is counted in bytes and only '0' to '9' pass, so "49" is a valid country code while "+49"
// and "12345" are not.
bool digits(const std::string& s, size_t min, size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string hostName() {
    // The zeroed array and the size less one keep the last byte zero, so the name is terminated
    // even if gethostname cuts it short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Home server";
    return name;
}

// The text of a JSON value of the record, as the node reads it.
std::string field(const json& record, const char* key) {
    return record.contains(key) ? JsonUtil::AsText(record[key]) : "";
}
}  // namespace

std::string ServerSignIn::CcodeProblem(const std::string& ccode) {
    return digits(ccode, 1, 4) ? "" : "the country code is 1 to 4 digits, without \"+\"";
}

std::string ServerSignIn::MobileProblem(const std::string& mobile) {
    return digits(mobile, 4, 15) ? "" : "the mobile number is 4 to 15 digits, without spaces";
}

std::string ServerSignIn::NameProblem(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) return "the name is 1 to 64 bytes";
    // Read as unsigned char so that UTF-8 bytes from 0x80 up pass; as negative signed values they
    // would fall below 0x20 and be refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return "the name holds a control character";
    // A name that the conversion would alter is refused, not repaired.
    if (StringUtil::ToValidUtf8(name) != name) return "the name is not UTF-8";
    return "";
}

bool ServerSignIn::Run(const Request& r, std::string& report) {
    report.clear();
    auto fail = [&](const std::string& why) {
        report += why + "\n";
        Log::Warning(kTag, "Run: refused: %s", why);
        return false;
    };
    // The error code keeps the filesystem calls from throwing. Its value is not read: the
    // is_directory test decides, so a folder that was already there passes too.
    std::error_code ec;
    std::filesystem::create_directories(r.appDir, ec);
    if (!std::filesystem::is_directory(r.appDir, ec))
        return fail("cannot make the application folder " + r.appDir);

    // The sign-in record: kept when it names this account, never replaced when it names another
    // one or cannot be read (it is the desktop client's file as much as the node's).
    const std::string recordPath = r.appDir + kRecord;
    const std::string identity = "+" + r.ccode + r.mobile;
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as present and is not a regular file;
    // it is read as a record below. An empty regular file is treated as no record and gets written
    // over.
    const bool present = ::lstat(recordPath.c_str(), &st) == 0;
    if (present && !(S_ISREG(st.st_mode) && st.st_size == 0)) {
        std::string text;
        json record;
        if (!FileUtil::FileRead(recordPath, text) || !JsonUtil::ParseText(text, record, kRecord) ||
            !record.is_object())
            return fail(
                recordPath +
                " is there but is not a sign-in record that can be read; it is left as it is");
        const std::string other = "+" + field(record, "ccode") + field(record, "mobile");
        if (other != identity)
            return fail(recordPath + " signs in " + other +
                        ": a node serves one account. Remove that file to sign " + identity +
                        " in instead");
    }

    // The host registry, in the account's folder: the node's entry and where collections go. A
    // refusal comes before anything is written.
    Account account(r.ccode, r.mobile, r.name.empty() ? hostName() : r.name);
    HostRegistry hosts(r.appDir + account.IdentityMd5() + "/host.json", account);
    bool unusable = false;
    // Set before Init so that a notice given while it loads is caught; the flag is tested before
    // the record is written.
    hosts.SetUnusableNotice([&](const std::string&) { unusable = true; });
    const bool listed = hosts.Init("");
    if (unusable)
        return fail(hosts.HostFile() + " is empty or not valid JSON; it is left as it is");
    if (present && !(S_ISREG(st.st_mode) && st.st_size == 0)) {
        report += "Signed in already: " + identity + " (" + recordPath + ")\n";
    } else {
        const json record = {{"ccode", r.ccode}, {"mobile", r.mobile}};
        if (!FileUtil::FileWrite(recordPath, JsonUtil::Compact(record)))
            return fail("cannot write " + recordPath);
        report += "Signed in " + identity + " (" + recordPath + ")\n";
    }
    const json recent = hosts.GetRecentClient();
    std::string udid = listed && recent.is_object() && recent.contains("udid")
                           ? JsonUtil::AsText(recent["udid"])
                           : "";
    const bool known = !udid.empty();
    if (!known) udid = StringUtil::Guid();
    account.SetUdid(udid);
    Error error;
    // An unlisted node is added under a fresh device id with the account's display name, which
    // already falls back to the host name. A listed one is renamed only when the request holds a
    // name.
    if (!known) {
        if (!hosts.Update("addudid", "", {{"hs_name", account.DisplayName()}}, &error))
            return fail(error.message());
    } else if (!r.name.empty()) {
        if (!hosts.Update("update-hsname", r.name, nullptr, &error)) return fail(error.message());
    }
    std::string name, port;
    hosts.GetHostInfo(name, port);  // also reads the registry's collections folder
    // The request's folder comes first. With none given, the default is used only if the registry
    // has no folder either; otherwise the result is empty and the block below leaves the
    // registry's folder alone.
    const std::string folder = r.collectionsDir.empty() && hosts.GetCollSavePath().empty()
                                   ? r.defaultCollectionsDir
                                   : r.collectionsDir;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (!std::filesystem::is_directory(folder, ec))
            return fail("cannot make the collections folder " + folder);
        if (!hosts.Update("update-collection-save-path", folder, nullptr, &error))
            return fail(error.message());
    }
    hosts.GetHostInfo(name, port);
    const json entry = hosts.GetRecentClient();
    // Success depends on what the registry now returns, not just on the Update results.
    // is_object() comes first because value() throws on anything else; a missing "udid" gives null
    // there instead of throwing.
    if (!entry.is_object() || JsonUtil::AsText(entry.value("udid", json())) != udid ||
        hosts.GetCollSavePath().empty())
        return fail("cannot write " + hosts.HostFile());
    report += std::string(known ? "This node: " : "New node: ") +
              JsonUtil::AsText(entry.value("hs_name", json(""))) + " (device " + udid + "), in " +
              hosts.HostFile() + "\n";
    report += "Collections created from the phone go to " + hosts.GetCollSavePath() + "\n";
    return true;
}
