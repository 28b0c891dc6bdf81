#include "gateway/GatewayRequests.h"

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/GatewaySender.h"
#include "store/Account.h"

namespace {
constexpr const char* kTag = "GatewayRequests::";
constexpr const char* kTerminator = "\r\n\r\n";
}  // namespace

GatewayRequests::GatewayRequests(GatewaySender& sender, const Account& account)
    : mSender(sender), mAccount(account) {}

std::string GatewayRequests::Document(const std::string& action, Fields fields) const {
    fields.emplace_back("udid", mAccount.Udid());
    fields.emplace_back("ccode", mAccount.Ccode());
    fields.emplace_back("mobile", mAccount.Mobile());
    std::string doc = "<" + action + ">";
    for (const auto& [key, value] : fields) doc += "<" + key + ">" + value + "</" + key + ">";
    doc += "</" + action + ">" + kTerminator;
    return doc;
}

std::string GatewayRequests::Frame(const std::string& document, const std::string& key) {
    std::string cipher;
    int length = 0;
    if (!CryptUtil::EncryptData(document, key, cipher, length)) return "";
    return "<payload>" + base64_encode(cipher) + "</payload>" + kTerminator;
}

bool GatewayRequests::Send(const std::string& action, Fields fields) {
    const std::string doc = Document(action, std::move(fields));
    Log::Debug(kTag, "Sending(Websock): [%s]", doc);
    return mSender.SendDocument(action, doc);
}

void GatewayRequests::SendRegister(const std::string& emailid, const std::string& displayname,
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

void GatewayRequests::SendUnregister() {
    Send("unregister", {{"type", "1"}});
}

void GatewayRequests::SendAuthorize(const std::string& emailid, const std::string& dispname,
                                    const std::string& givendevice, const std::string& authcode) {
    Send("authorize", {{"emailid", emailid},
                       {"dispname", dispname},
                       {"givendevice", givendevice},
                       {"authcode", authcode}});
}

void GatewayRequests::SendLogin(const std::string& devicename, const std::string& platform) {
    Send("login", {{"devicename", devicename}, {"platform", platform}});
}

void GatewayRequests::ServerKA() {
    Send("serverka", {});
}

void GatewayRequests::SendRelay(const std::string& toudid, const std::string& tomobile,
                                const std::string& payload) {
    Log::Debug(kTag, "Sending(relay) payload: [%s]", payload);
    Fields fields = {{"tomobile", tomobile}, {"payload", base64_encode(payload)}};
    if (!toudid.empty()) fields.emplace_back("toudid", toudid);
    Send("relay", std::move(fields));
}

void GatewayRequests::SendUpdateCollectionInfo(const std::string& collectionid,
                                               const std::string& payload) {
    Send("updatecollectioninfo",
         {{"collectionid", collectionid}, {"payload", base64_encode(payload)}});
}

void GatewayRequests::SendCreateCollection(const std::string& collectionname,
                                           const std::string& path, const std::string& fileid,
                                           const std::string& hostudid) {
    Send("createcollection", {{"collectionname", collectionname},
                              {"path", path},
                              {"fileid", fileid},
                              {"hostudid", hostudid}});
}

void GatewayRequests::SendDndHomeServer(bool on) {
    Send("dndhomeserver", {{"hsudid", mAccount.Udid()}, {"action", on ? "on" : "off"}});
}

void GatewayRequests::SendUpdateUsage(const std::string& upload, const std::string& download) {
    Send("updateuserusage", {{"upload", upload}, {"download", download}});
}

void GatewayRequests::SendWebServerRequestViaGW(const std::string& action) {
    Send(action, {});
}
