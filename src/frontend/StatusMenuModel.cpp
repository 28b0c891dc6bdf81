#include "frontend/StatusMenuModel.h"

#include "foundation/StringUtil.h"
#include "foundation/Version.h"
#include "service/StatusEvent.h"

namespace {
constexpr const char* kSignedOut = "You have signed out successfully!!";
constexpr const char* kSeparator = "--------------------\n";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

StatusMenuModel::StatusMenuModel(std::function<std::string()> lookupName)
    : mLookupName(std::move(lookupName)) {}

bool StatusMenuModel::PercentDecode(const std::string& text, std::string& out) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // A name that does not read as UTF-8 counts as none.
    if (!decoded.empty() && StringUtil::ToWide(decoded).empty()) return false;
    out = std::move(decoded);
    return true;
}

std::string StatusMenuModel::SelfUserName() {
    if (mSelfUserName.empty() && mLookupName) mSelfUserName = mLookupName();
    return mSelfUserName;
}

StatusMenuModel::View StatusMenuModel::Compute() {
    View v;
    v.visible[OpenApp] = v.visible[About] = v.visible[Quit] = true;
    v.userName = SelfUserName();
    v.visible[User] = !v.userName.empty();
    v.userIcon = mIsDNDEnabled ? UserIcon::DoNotDisturb
                 : mIsLoggedIn ? UserIcon::Online
                               : UserIcon::Offline;
    if (mIsLoggedIn) {
        v.visible[Stop] = v.visible[Dnd] = v.visible[ShowLog] = true;
        v.dndChecked = mIsDNDEnabled;
    } else if (mStatus == "registered" || mNodeGone) {
        // Without a registration, or after a failed one, neither Start nor Stop is offered;
        // Start is, once the node's process has ended.
        v.visible[Start] = true;
    }
    return v;
}

StatusMenuModel::Reaction StatusMenuModel::OnStatus(std::string message, int type,
                                                    const std::string& status) {
    Reaction r;
    mNodeGone = false;  // it speaks
    switch (static_cast<ClientInfo>(type)) {
        case ClientInfo::SessionStarted:
        case ClientInfo::Dnd:
            return r;  // no notice of their own
        case ClientInfo::Registration:
            mStatus = status;
            if (status == "registered") mIsLoggedIn = true;
            break;
        case ClientInfo::NetworkOff:
        case ClientInfo::CertificateError:
            mIsLoggedIn = false;
            break;
        case ClientInfo::Disconnected:
            if (mIsExitService) {
                mIsLoggedIn = false;
                r.exit = true;
            } else if (mIsLoggedIn) {
                message = kSignedOut;
                mIsLoggedIn = false;
            }
            break;
        default:
            break;
    }
    // Texts from the gateway go to the desktop, which takes UTF-8 only.
    r.notification = StringUtil::ToValidUtf8(message);
    return r;
}

void StatusMenuModel::OnDndStatus(const std::string& status) {
    if (status == "dnd-on") mIsDNDEnabled = true;
    if (status == "dnd-off") mIsDNDEnabled = false;
}

void StatusMenuModel::OnAttached(const std::string& state, const std::string& registration,
                                 bool dnd) {
    mNodeGone = false;
    if (!registration.empty()) mStatus = registration;
    mIsLoggedIn = state == "online";
    mIsDNDEnabled = dnd;
}

void StatusMenuModel::OnNodeGone() {
    mNodeGone = true;
    mIsLoggedIn = false;
    mIsDNDEnabled = false;
}

std::string StatusMenuModel::DndRequest() const {
    return mIsDNDEnabled ? "dnd-off" : "dnd-on";
}

bool StatusMenuModel::OnQuit() {
    mIsExitService = true;
    return mIsLoggedIn;
}

void StatusMenuModel::OnProgress(const std::string& user, const std::string& line, int type) {
    std::string key = user;
    const auto kind = static_cast<DebugInfo>(type);
    if (key.empty() && (kind == DebugInfo::GatewayLookup || kind == DebugInfo::TurnDetails))
        key = SelfUserName();
    // File names are bytes, and the log window shows UTF-8 only.
    key = StringUtil::ToValidUtf8(key);
    // A key joins mProgressKeys exactly when the map first gets it, so the two stay in step and
    // at() in RenderProgress finds each key.
    auto [it, added] = mProgress.try_emplace(key);
    if (added) mProgressKeys.push_back(key);
    it->second.push_back(StringUtil::ToValidUtf8(line));
}

std::optional<std::string> StatusMenuModel::RenderProgress() const {
    if (mProgressKeys.empty()) return std::nullopt;
    std::string text;
    // Walks the vector because the map would sort the keys. Key "ann" with lines "a" and "b" gives
    // "ann\na\nb\n", then the separator.
    for (const std::string& key : mProgressKeys) {
        text += key + "\n";
        for (const std::string& line : mProgress.at(key)) text += line + "\n";
        text += kSeparator;
    }
    return text;
}

std::string StatusMenuModel::AboutText() {
    return std::string("Version: ") + Version::kClient + "\n Build: " + Version::kBuild;
}
