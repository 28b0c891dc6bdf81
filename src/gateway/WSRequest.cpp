#include "gateway/WSRequest.h"

#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/WebSocket.h"
#include "store/AppUtil.h"

namespace {
constexpr const char* kTag = "WSRequest::";
// Ends the document and also the frame, so a framed document has one terminator inside the cipher
// and another after "</payload>".
constexpr const char* kTerminator = "\r\n\r\n";
}  // namespace

std::mutex WSRequest::sLock;
std::string WSRequest::mUdid;
std::string WSRequest::mCcode;
std::string WSRequest::mMobile;
std::string WSRequest::mKey;
WebSocket* WSRequest::mWebSock = nullptr;

void WSRequest::SetWebSock(WebSocket* socket, const std::string& key) {
    Log::AddSecret(key);
    std::lock_guard lock(sLock);
    mWebSock = socket;
    mKey = key;
}

void WSRequest::SetSelfInfo(const std::string& udid, const std::string& ccode, const std::string& mobile) {
    std::lock_guard lock(sLock);
    mUdid = udid;
    mCcode = ccode;
    mMobile = mobile;
}

std::string WSRequest::Document(const std::string& action, Fields fields) {
    {
        std::lock_guard lock(sLock);
        fields.emplace_back("udid", mUdid);
        fields.emplace_back("ccode", mCcode);
        fields.emplace_back("mobile", mMobile);
    }
    std::string doc = "<" + action + ">";
    for (const auto& [key, value] : fields) doc += "<" + key + ">" + value + "</" + key + ">";
    doc += "</" + action + ">" + kTerminator;
    return doc;
}

std::string WSRequest::Frame(const std::string& document) {
    std::string key;
    {
        std::lock_guard lock(sLock);
        key = mKey;
    }
    std::string cipher;
    int length = 0;
    if (!CryptUtil::EncryptData(document, key, cipher, length)) return "";
    return "<payload>" + base64_encode(cipher) + "</payload>" + kTerminator;
}

void WSRequest::Send(const std::string& action, Fields fields) {
    const std::string doc = Document(action, std::move(fields));
    AppUtil::LogMe(kTag, "Sending(Websock): [%s]", doc);
    const std::string frame = Frame(doc);
    if (frame.empty()) {
        // Without a payload key nothing may leave the node: the gateway could not read it.
        AppUtil::LogMe(kTag, "Send: not sent, no payload key: [%s]", action);
        return;
    }
    WebSocket* socket;
    {
        std::lock_guard lock(sLock);
        socket = mWebSock;
    }
    if (socket == nullptr) {
        AppUtil::LogMe(kTag, "Send: not sent, no socket: [%s]", action);
        return;
    }
    WebSocket::SendToCurrent(frame);
}

void WSRequest::SendRegister(const std::string& emailid, const std::string& displayname,
                             const std::string& givendevice, const std::string& hsplatform,
                             const std::string& versionname, const std::string& versioncode) {
    Send("register", {{"emailid", emailid},
                      {"displayname", base64_encode(displayname)},
                      {"givendevice", givendevice},
                      {"hsplatform", hsplatform},
                      {"clientversionname", versionname},
                      {"clientversioncode", versioncode},
                      {"ishomeserver", "true"}});
}

void WSRequest::SendUnregister() { Send("unregister", {{"type", "1"}}); }

void WSRequest::SendAuthorize(const std::string& emailid, const std::string& dispname,
                              const std::string& givendevice, const std::string& authcode) {
    Send("authorize", {{"emailid", emailid}, {"dispname", dispname}, {"givendevice", givendevice}, {"authcode", authcode}});
}

void WSRequest::SendLogin(const std::string& devicename, const std::string& platform) {
    Send("login", {{"devicename", devicename}, {"platform", platform}});
}

void WSRequest::ServerKA() { Send("serverka", {}); }

void WSRequest::SendRelay(const std::string& toudid, const std::string& tomobile, const std::string& payload) {
    AppUtil::LogMe(kTag, "Sending(relay) payload: [%s]", payload);
    Fields fields = {{"tomobile", tomobile}, {"payload", base64_encode(payload)}};
    // Left out when empty, which ParseRelay on a receiving node accepts as meant for any device of
    // the user.
    if (!toudid.empty()) fields.emplace_back("toudid", toudid);
    Send("relay", std::move(fields));
}

void WSRequest::SendUpdateCollectionInfo(const std::string& collectionid, const std::string& payload) {
    // The payload is encoded for the same reason as in a relay: its text may contain anything,
    // including tag characters.
    Send("updatecollectioninfo", {{"collectionid", collectionid}, {"payload", base64_encode(payload)}});
}

void WSRequest::SendCreateCollection(const std::string& collectionname, const std::string& path,
                                     const std::string& fileid, const std::string& hostudid) {
    Send("createcollection", {{"collectionname", collectionname}, {"path", path}, {"fileid", fileid}, {"hostudid", hostudid}});
}

void WSRequest::SendDndHomeServer(bool on) {
    std::string udid;
    {
        std::lock_guard lock(sLock);
        udid = mUdid;
    }
    Send("dndhomeserver", {{"hsudid", udid}, {"action", on ? "on" : "off"}});
}

void WSRequest::SendUpdateUsage(const std::string& upload, const std::string& download) {
    Send("updateuserusage", {{"upload", upload}, {"download", download}});
}

// The action becomes the element name itself, so it must be usable as a tag; the document carries
// nothing but the identity.
void WSRequest::SendWebServerRequestViaGW(const std::string& action) { Send(action, {}); }
