// The gateway action dispatcher and its handlers. Everything here runs on "BC FIFO", one
// payload at a time in arrival order.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/Error.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/GatewaySession.h"
#include "gateway/XmlParser.h"
#include "store/AccountSession.h"
#include "store/FileUtil.h"
#include "store/FolderListing.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "GatewaySession::";
std::string compact(const json& v) {
    return JsonUtil::Compact(v);
}

// Parses a payload's JSON text; false with a log line when it does not parse.
bool parseJson(const std::string& text, json& out, const std::string& action) {
    if (!JsonUtil::ParseText(text, out, "gateway payload")) {
        Log::Warning(kTag, "ParseWebSocketData: [%s]: JSON text does not parse, dropped", action);
        return false;
    }
    return true;
}

// j[a][b]... or null when any step is missing or of another kind.
const json* path(const json& j, std::initializer_list<const char*> keys) {
    // Walks by pointer without copying, so the result points into j and must not outlive it. A
    // step into a text or a list gives null instead of an exception.
    const json* at = &j;
    for (const char* k : keys) {
        if (!at->is_object() || !at->contains(k)) return nullptr;
        at = &(*at)[k];
    }
    return at;
}

// The participants of a group or permission event. Participants with fields of their own come
// out of the XML conversion as an array named "partyss"; a bare text as "partys".
const json* participants(const json& item) {
    if (const json* p = path(item, {"participants", "partyss"})) return p;
    return path(item, {"participants", "partys"});
}

// Takes the result of path() unchecked: a null pointer, a value that is no array and an empty
// array all give null.
const json* firstItem(const json* array) {
    return array && array->is_array() && !array->empty() ? &(*array)[0] : nullptr;
}

// An absent value reads as empty text, so callers can compare a field without first checking that
// it was sent.
std::string text(const json* v) {
    return v ? JsonUtil::AsText(*v) : "";
}
}  // namespace

// Packs one gateway event into a GwResponseInfo and hands it to the onResponse listener through
// Tell. In these handlers the lookup and TURN reports are the ones that pass an address.
void GatewaySession::Report(GwResponse kind, const std::string& status, const std::string& message,
                            const std::string& ip, const std::string& port) {
    GwResponseInfo info;
    info.type = kind;
    info.status = status;
    info.message = message;
    info.ip = ip;
    info.port = port;
    Tell(mEvents.onResponse, info);
}

// Turns one decrypted payload into a tree, its JSON text and an action name, then lets the first
// matching branch handle it. Handlers with flat fields work from m; branches that need nested
// lists parse jsonText instead. A payload that is not valid XML is dropped here, before any state
// changes.
void GatewaySession::ParseWebSocketData(const std::string& tid, const std::string& payload) {
    XmlTree tree;
    std::string jsonText, action;
    if (Error error; !XmlParser::ParseXml2(payload, tree, jsonText, action, 1, &error)) {
        Log::Debug(kTag, "ParseWebSocketData: Exit[%s]: ParseXml2: %s", tid, error.message());
        return;
    }
    Log::Info(kTag, "%s",
              "Received(Websock-decr): tid: " + tid + ", action: [" + action + "], response: [" +
                  payload + "]");
    Fields m;
    XmlParser::GetXml2(tree, m, 1);

    if (action == "getgateway") {
        ParseGetGW(m);
    } else if (action == "register" || action == "registerhomeserver") {
        ParseRegister(m);
    } else if (action == "unregister") {
        ParseUnregister(m);
    } else if (action == "login") {
        ParseLogin(m);
    } else if (action == "authorize") {
        ParseAuthorize(m);
    } else if (action == "rejecthomeserver") {
        ParseRejectHomeServer(m);
    } else if (action == "deletehomeserver") {
        ParseDeleteHomeServer(m);
    } else if (action == "turndetails") {
        ParseTurnDetails(m);
    } else if (action == "relay") {
        ParseRelay(m);
    } else if (action == "serverka") {
        ServerKeepAlive();
    } else if (action == "userprivilege") {
        // The parsed JSON serves the log line below, but it is also a condition: when it does not
        // parse, the privilege fields are not applied either.
        json parsed;
        if (!parseJson(jsonText, parsed, action)) return;
        ParseUserPrivilege(m);
        Log::Debug(kTag, "ParseWebSocketData: after userprivilege[%s]", compact(parsed));
    } else if (action == "updateuserusage") {
        ParseUserUsageLimit(m);
    } else if (action == "notify") {
        std::string sub;
        // The sub-action is the first non-empty tree key that does not contain "notify", less its
        // last character: "creategroups0" gives "creategroups". When there is no such key, sub
        // stays empty and the notification matches no branch below.
        for (const auto& [key, node] : tree) {
            if (StringUtil::Contains(key, "notify") || key.empty()) continue;
            sub = key.substr(0, key.size() - 1);  // drop the position digit
            break;
        }
        if (sub == "removepermission" || sub == "renamecollection" || sub == "createcollection" ||
            sub == "deletecollection" || sub == "exitcollection" || sub == "selfdevicelist" ||
            sub == "removecontactsfromgroup" || sub == "creategroups" || sub == "deletegroups" ||
            sub == "renamegroups") {
            // The fields of a notification are taken at level 2, under the sub-action's element,
            // whereas m above was filled at level 1.
            Fields m2;
            XmlParser::GetXml2(tree, m2, 2);
            ParseNotify(m2, sub);
        } else if (sub == "addcontactstogroup") {
            json parsed;
            if (!parseJson(jsonText, parsed, action)) return;
            Log::Debug(kTag, "addcontactJson[%s]", compact(parsed));
            // In the JSON text the list carries the sub-action's name with an "s" added, so
            // "addcontactstogroup" is looked up as "addcontactstogroups", and "setpermission"
            // below as "setpermissions". The first entry of the list is the one used.
            const json* item = firstItem(path(parsed, {"notify", "addcontactstogroups"}));
            const json* parties = item ? participants(*item) : nullptr;
            if (!item || !parties) {
                Log::Warning(kTag, "addcontactstogroup: missing group or participants, dropped");
                return;
            }
            // One participant arrives as an object, several as a list.
            json list = parties->is_array() ? *parties : json::array({*parties});
            mAccount.Groups().AddContactsToGroup(text(path(*item, {"groupid"})),
                                                 text(path(*item, {"addedcontacts"})), list);
        } else if (sub == "setpermission") {
            json parsed;
            if (!parseJson(jsonText, parsed, action)) return;
            const json* item = firstItem(path(parsed, {"notify", "setpermissions"}));
            if (!item) {
                Log::Warning(kTag, "setpermission: no item, dropped");
                return;
            }
            // An explicit "failure" is what stops the change; a missing status reads as empty text
            // and passes.
            if (text(path(*item, {"status"})) != "failure") {
                const std::string cid = text(path(*item, {"collectionid"}));
                const json* parties = participants(*item);
                // The new list replaces the old one: the collection's permissions are removed
                // before the listed ones are added, so a participant missing from the new list
                // does not linger. Without a participants element the removal stands alone.
                mAccount.Permissions().RemovePermissionByCollection(cid);
                if (parties)
                    mAccount.Permissions().AddPermission(
                        cid, parties->is_array() ? *parties : json::array({*parties}));
            }
        }
    } else if (action == "updatecollectioninfo") {
        // Accepted; nothing to do.
    } else if (action == "dndhomeserver") {
        ParseDND(m);
    } else if (action == "wsresponse") {
        json parsed;
        if (!parseJson(jsonText, parsed, action)) return;
        // HandleWSResponse indexes into this object directly, so its kind is checked here first. A
        // missing type is passed on as empty text.
        const json* j = path(parsed, {"wsresponse"});
        if (!j || !j->is_object()) {
            Log::Warning(kTag, "HandleWSResponse: no wsresponse object, dropped");
            return;
        }
        HandleWSResponse(*j, text(path(*j, {"type"})));
    } else if (action == "createcollection") {
        Error error;
        // The collection update runs whatever the status is and a failure in it is just logged;
        // the permission record below additionally needs the status "success".
        if (!mAccount.Collections().UpdateCollection("createcollection", m, true, &error))
            Log::Debug(kTag, "createcollection %s: not stored: %s", Field(m, "collectionid"),
                       error.message());
        const ContactInfo self = mAccount.Self().Contact();
        // The record describes this account as a participant of its new collection. It goes in as
        // a list of one, the same form in which the setpermission branch passes its participants.
        json record = {{"ccode", self.ccode},
                       {"mobile", self.mobile},
                       {"cid", Field(m, "collectionid")},
                       {"updated_at", Field(m, "createdtime")},
                       {"gid", ""},
                       {"permission", "1"},
                       {"role", "0"}};
        if (Field(m, "status") == "success")
            mAccount.Permissions().AddPermission(Field(m, "collectionid"), json::array({record}));
    } else if (action == "mocreatecollection") {
        ParseMOCreateCollection(m);
    } else {
        Log::Warning(kTag, "ParseWebSocketData[%s]: Unhandled action [%s]", tid, action);
    }
    Log::Debug(kTag, "ParseWebSocketData: Exit[%s]", tid);
}

// Handles the answer that opens a session: derives the payload key from the session id, stores it
// and goes on to registration. The key is in place before Register is called. With any status
// other than "success" the earlier key stays and nothing is reported.
void GatewaySession::ParseGetGW(const Fields& m) {
    Log::Debug(kTag, "ParseGetGW: Entry");
    if (Field(m, "status") == "success") {
        const std::string sessionId = Field(m, "sessionid");
        Log::SetSecret("sessionid", sessionId);
        const std::string key = CryptUtil::SessionValidator(sessionId);
        Log::SetSecret("payload key", key);
        {
            // The guard's block ends before the reports and Register, so those calls run without
            // mLock held.
            std::lock_guard lock(mLock);
            mKey = key;
        }
        if (mAccount.Self().HasNumber()) {
            Report(GwResponse::Lookup, "success", "", Field(m, "gwip"), Field(m, "gwport"));
            // The lookup is reported either way. When DeferRegistration returns true, this handler
            // does not call Register itself.
            if (!DeferRegistration()) Register();
            return;
        }
        // Without a number of its own the node cannot register, so the session stops here with a
        // failure report, although its key has already been stored.
        Report(GwResponse::Registration, "failure", base64_encode("Invalid mobile number"));
    }
    Log::Debug(kTag, "ParseGetGW: Exit");
}

// Records how far registration has got. A "success" counts as pending, because the node still
// waits to be authorised; ParseAuthorize completes that case later. "registered" leads straight to
// Login, and any other status is stored as it came, with no login.
void GatewaySession::ParseRegister(const Fields& m) {
    Log::Debug(kTag, "ParseRegister: Entry");
    const std::string status = Field(m, "status");
    bool login = false;
    {
        // The login is just noted in a flag under the lock and carried out after the guard has
        // gone and the host file has been set up.
        std::lock_guard lock(mLock);
        if (status == "success" || status == "pending") {
            mAuthInfo["status"] = "pending";
        } else if (status == "registered") {
            mAuthInfo["status"] = "registered";
            login = true;
        } else {
            mAuthInfo["status"] = status;
        }
    }
    // The gateway knows this udid now: host.json keeps it, so that a restart registers the same
    // device and needs no second authorisation.
    if (status == "success" || status == "pending" || status == "registered")
        mAccount.Hosts().Init(mAccount.Self().Udid());
    if (login) Login();
    // The listener gets the gateway's own word, not the stored one: after "success" it is told
    // "success" while mAuthInfo says "pending".
    ReportRegistration(status, Field(m, "message"));
    Log::Debug(kTag, "ParseRegister: Exit");
}

// Decides whether an unregistration concerns this node. Type 3 applies to each node of the mobile
// number, type 2 to those other than the named udid, and type 1 to the named one. A failure or
// another mobile number is ignored.
void GatewaySession::ParseUnregister(const Fields& m) {
    Log::Debug(kTag, "ParseUnregister: Entry");
    const std::string status = Field(m, "status"), type = Field(m, "type"), udid = Field(m, "udid");
    const std::string myUdid = mAccount.Self().Udid();
    if (status == "failure" || Field(m, "mobile") != mAccount.Self().Mobile()) return;
    if (type == "3") {
        Report(GwResponse::AccountDeleted, status, "");
    } else if (type == "2") {
        if (udid != myUdid) Report(GwResponse::AccountDeleted, status, "");
    } else if (type == "1") {
        // When the named udid is merely a part of this node's, as "ab12" is of "hs-ab12", the node
        // asks for its own unregistration instead of reporting the account deleted. The check for
        // an empty udid is needed because an empty text is contained in any other.
        if (udid == myUdid)
            Report(GwResponse::AccountDeleted, status, "");
        else if (!udid.empty() && StringUtil::Contains(myUdid, udid))
            mRequests.SendUnregister();
    }
    Log::Debug(kTag, "ParseUnregister: Exit");
}

// Completes the sign-in: keeps the session's tokens and addresses, prepares the host file and the
// collections, requests the account's lists and starts the periodic metadata job. Success is not
// reported here, since ParseRegister and ParseAuthorize report "registered" themselves after
// calling Login.
void GatewaySession::ParseLogin(const Fields& m) {
    Log::Debug(kTag, "ParseLogin: Entry");
    const std::string status = Field(m, "status");
    const std::string udid = mAccount.Self().Udid();
    {
        std::lock_guard lock(mLock);
        // These members take the new values whatever the status, while the copies in mAuthInfo
        // change on success alone. A refused login therefore leaves the mAuthInfo of the last good
        // one.
        mCToken = Field(m, "ctoken");
        mBaseUrl = Field(m, "baseurl");
        mBaseRestUrl = Field(m, "baseresturl");
        if (status == "success") {
            mAuthInfo["status"] = "registered";
            mAuthInfo["cToken"] = mCToken;
            mAuthInfo["baseurl"] = mBaseUrl;
            mAuthInfo["baseurlrest"] = mBaseRestUrl;
        }
    }
    Log::SetSecret("ctoken", Field(m, "ctoken"));
    if (status != "success") {
        Log::Debug(kTag, "ParseLogin: Exit: status: %s", status);
        ReportRegistration(status, Field(m, "reason"));
        return;
    }
    Log::Info(kTag, "calling HostRegistry::Init");
    HostRegistry& hosts = mAccount.Hosts();
    // Everything below works on the host file, so a failed Init ends the sign-in before any list
    // is requested or the metadata job is started.
    if (!hosts.Init(udid)) {
        Log::Error(kTag, "ParseLogin: Exit, HostRegistry::Init failed");
        return;
    }
    // The sign-in time is a mere record, so failing to store it does not hold up the login.
    if (Error error; !hosts.Update("login-at", "", nullptr, &error))
        Log::Warning(kTag, "ParseLogin: sign-in time not stored: %s", error.message());
    hosts.GetHostCollectionIds();
    Log::Debug(kTag, "after  GetHostCollectionIds");
    mAccount.Collections().LoadMetaData();
    Log::Debug(kTag, "after  LoadMetaData");
    mAccount.Collections().UpdateHostInfo();
    // The answers arrive later as "wsresponse" payloads for HandleWSResponse. Payloads are handled
    // one at a time, so none of them is processed before this function has returned.
    for (const char* req : {"gethosts", "getcontacts", "getgroups", "getgroupcontacts",
                            "getcollections", "getcollectionpermissions"})
        SendWebServerRequestViaGW(req);
    // A second login in the same session re-arms the job instead of adding a second one.
    mMetadataTimer->Start(kMetadataMs, TimerMode::Periodic);
    // None stored yet is usual at a first sign-in; the gateway's answer brings them.
    if (Error error; !mAccount.Permissions().WsParse("all", "", &error))
        Log::Debug(kTag, "ParseLogin: no stored permissions: %s", error.message());
    Log::Debug(kTag, "ParseLogin: Exit");
}

// Finishes a registration that ParseRegister left pending. The udid must not be empty, because a
// payload without "hsudid" would otherwise match a node that has no udid yet. The listener hears
// of the authorisation first and of the registration once Login has been called.
void GatewaySession::ParseAuthorize(const Fields& m) {
    const std::string udid = mAccount.Self().Udid();
    if (Field(m, "hsudid") != udid || udid.empty() || Field(m, "status") != "success") return;
    Report(GwResponse::Authorized, "success", "");
    {
        std::lock_guard lock(mLock);
        mAuthInfo["status"] = "registered";
    }
    Login();
    Report(GwResponse::Registration, "registered", "");
}

// Shared by rejection and deletion, which differ in the kind of report and the name in the log. A
// success that names another node or mobile number is passed over without a report; a payload that
// names no node cannot match, since an empty udid is refused.
void GatewaySession::ParseRemoved(const Fields& m, GwResponse kind, const char* name) {
    const std::string status = Field(m, "status");
    const std::string udid = mAccount.Self().Udid();
    if (status == "success") {
        if (Field(m, "mobile") == mAccount.Self().Mobile() && Field(m, "hsudid") == udid &&
            !udid.empty()) {
            // The gateway has removed the node; the report goes out even when the file keeps it.
            if (Error error; !mAccount.Hosts().Update("removeudid", "", nullptr, &error))
                Log::Debug(kTag, "%s: this node's entry not removed: %s", std::string(name),
                           error.message());
            Report(kind, status, "");
        }
    } else {
        Log::Debug(kTag, "%s: status: %s", std::string(name), status);
    }
}

void GatewaySession::ParseRejectHomeServer(const Fields& m) {
    ParseRemoved(m, GwResponse::Rejected, "ParseRejectHomeServer");
}
void GatewaySession::ParseDeleteHomeServer(const Fields& m) {
    ParseRemoved(m, GwResponse::Deleted, "ParseDeleteHomeServer");
}

void GatewaySession::ParseTurnDetails(const Fields& m) {
    // The values fill TurnInfo by position, so this order must follow the order in which its
    // members are declared. All are texts, and the compiler would not notice two of them swapped.
    TurnInfo turn{Field(m, "ip"),       Field(m, "udpport"),  Field(m, "tcpport"),
                  Field(m, "username"), Field(m, "password"), Field(m, "domain")};
    Log::SetSecret("turn password", turn.password);
    {
        // The new details replace the old set as a whole under the lock, so a reader that takes
        // the lock never sees a mix of two servers. The report then uses the local copy.
        std::lock_guard lock(mLock);
        mTurnInfo = turn;
    }
    Report(GwResponse::TurnDetails, "", "", turn.ip, turn.udpport);
}

// Answers the gateway's keep-alive and pushes the timer's expiry a full kServerKAMs ahead. As long
// as keep-alives come in faster than that, the one-shot timer does not fire.
void GatewaySession::ServerKeepAlive() {
    mRequests.ServerKA();
    // Re-arming replaces the earlier arming: an expiry of it that is already queued does not run.
    mServerKATimer->Start(kServerKAMs, TimerMode::OneShot);
}

// Converts one amount and writes it to into after all checks have passed, so a refused value
// leaves the earlier limit in place. "2048" is stored as 2048; an empty text, "1e999" and "-1" are
// refused, each by a different check. The prefix names the calling handler in the log.
bool GatewaySession::ConvertLimit(const char* prefix, const std::string& value, double& into) {
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good value look out of range.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) {
        Log::Warning(kTag, "%s: Invalid argument: No conversion could be performed, [%s]",
                     std::string(prefix), value);
        return false;
    }
    if (errno == ERANGE) {
        Log::Warning(kTag,
                     "%s: Out of range: The converted value falls outside double boundaries, [%s]",
                     std::string(prefix), value);
        return false;
    }
    // A limit is a finite amount: "inf", "nan" and negative values are no limits.
    if (!std::isfinite(v) || v < 0) {
        Log::Warning(kTag, "%s: not a finite, non-negative amount, [%s]", std::string(prefix),
                     value);
        return false;
    }
    into = v;
    return true;
}

// Takes over the account's privileges and its four amounts, working on a copy that is written back
// once at the end.
void GatewaySession::ParseUserPrivilege(const Fields& m) {
    const std::string status = Field(m, "status");
    if (status != "success") {
        Log::Debug(kTag, "ParseUserPrivilege: status: %s", status);
        return;
    }
    // Only "BC FIFO" writes the limits, so this read-modify-write loses nothing.
    UserPrivilege p = mAccount.Privilege();
    p.alpha_user = Field(m, "alpha_user");
    p.access_history_days = Field(m, "access_history_days");
    // The && chain stops at the first amount that does not convert. With an upload_limit of "100"
    // and a download_limit of "x", the upload limit becomes 100 while the download limit and both
    // used amounts keep their old values; SetPrivilege then stores that result.
    ConvertLimit("ParseUserPrivilege", Field(m, "upload_limit"), p.upload_limit) &&
        ConvertLimit("ParseUserPrivilege", Field(m, "download_limit"), p.download_limit) &&
        ConvertLimit("ParseUserPrivilege", Field(m, "used_upload_limit"), p.used_upload_limit) &&
        ConvertLimit("ParseUserPrivilege", Field(m, "used_download_limit"), p.used_download_limit);
    mAccount.SetPrivilege(p);
}

// Accepts a usage report when it succeeded and names both this mobile number and this node, since
// each node keeps usage figures of its own.
void GatewaySession::ParseUserUsageLimit(const Fields& m) {
    Log::Debug(kTag, "ParseUserUsageLimit: entry");
    const std::string udid = mAccount.Self().Udid(), mobile = mAccount.Self().Mobile();
    if (Field(m, "status") != "success") {
        Log::Debug(kTag, "ParseUserUsageLimit: status: %s", Field(m, "status"));
    } else if (Field(m, "mobile") != mobile || Field(m, "hsudid") != udid) {
        Log::Warning(kTag, "ParseUserUsageLimit: mobile [%s] OR udid [%s] doesnt match",
                     Field(m, "mobile"), Field(m, "hsudid"));
    } else {
        UpdateUserDataUsage(Field(m, "upload"), Field(m, "download"));
        Log::Debug(kTag, "ParseUserUsageLimit: exit");
    }
}

// The figures are totals and replace the stored ones instead of being added: with 100 stored, an
// upload of "250" gives 250. If the upload does not convert, the download is not tried and both
// stay as they were.
void GatewaySession::UpdateUserDataUsage(const std::string& upload, const std::string& download) {
    Log::Debug(kTag, "UpdateUserDataUsage: entry: uploaded: [%s], downloaded: [%s]", upload,
               download);
    UserPrivilege now = mAccount.Privilege();
    ConvertLimit("UpdateUserDataUsage", upload, now.used_upload_limit) &&
        ConvertLimit("UpdateUserDataUsage", download, now.used_download_limit);
    mAccount.SetPrivilege(now);
    Log::Debug(kTag, "UpdateUserDataUsage: exit: UsedUploadLimit: [%2f], UsedDownloadLimit: [%2f]",
               now.used_upload_limit, now.used_download_limit);
}

// Serves the "dndhomeserver" payload and also HandleWSResponse, which builds these fields itself
// from the list of home servers.
void GatewaySession::ParseDND(const Fields& m) {
    const std::string udid = mAccount.Self().Udid();
    if (udid.empty() || Field(m, "hsudid") != udid || Field(m, "status") != "success") return;
    // Any text but exactly "on" switches do-not-disturb off, and so does a missing action.
    const bool on = Field(m, "action") == "on";
    {
        std::lock_guard lock(mLock);
        mDnd = on;
    }
    // The flag is already set by now, and the listener is told even when the host file cannot
    // store the setting.
    if (Error error; !mAccount.Hosts().Update(on ? "dnd-on" : "dnd-off", "", nullptr, &error))
        Log::Debug(kTag, "ParseDND: do-not-disturb not stored: %s", error.message());
    Tell(mEvents.onDndStatus, on);
}

// Applies a notification whose name ParseWebSocketData has worked out, with the fields taken from
// beneath that element. A name without a branch here has no effect.
void GatewaySession::ParseNotify(const Fields& m, const std::string& sub) {
    if (sub == "selfdevicelist") {
        const std::string udid = mAccount.Self().Udid();
        const std::string device = Field(m, "udid");
        // A device that reports state "1" is sent a request with "offer". This node's own entry is
        // skipped, so that it does not address itself.
        if (Field(m, "state") == "1" && !device.empty() && device != udid)
            RequestHomeServerInfo("offer", device);
    } else if (sub == "renamecollection" || sub == "createcollection" ||
               sub == "deletecollection" || sub == "exitcollection") {
        if (Error error; !mAccount.Collections().UpdateCollection(sub, m, false, &error))
            Log::Debug(kTag, "ParseNotify: %s of %s not stored: %s", sub, Field(m, "collectionid"),
                       error.message());
    } else if (sub == "removepermission") {
        if (Field(m, "status") == "failure") return;
        const std::string cid = Field(m, "collectionid");
        std::vector<std::string> items;
        StringUtil::Split(items, Field(m, "removedcontacts").c_str(), ",");
        // The last argument tells the two lists apart: 0 for a contact, 1 for a group. Removed
        // contacts "a,b" make two calls with 0.
        for (const auto& item : items) mAccount.Permissions().RemovePermission(cid, item, 0);
        StringUtil::Split(items, Field(m, "removedgroups").c_str(), ",");
        for (const auto& item : items) mAccount.Permissions().RemovePermission(cid, item, 1);
    } else if (sub == "removecontactsfromgroup") {
        mAccount.Groups().UpdateGroupContacts(sub, m);
    } else if (sub == "creategroups" || sub == "deletegroups" || sub == "renamegroups") {
        mAccount.Groups().UpdateGroups(sub, m);
    }
}

// Creates a collection folder at the phone's request and then asks the gateway to register the
// collection. Each check returns before anything is written to disk, and the request goes out
// after the folder has been made, so a failed creation announces nothing.
void GatewaySession::ParseMOCreateCollection(const Fields& m) {
    Log::Debug(kTag, "ParseMOCreateCollection: entry");
    const std::string udid = mAccount.Self().Udid(), mobile = mAccount.Self().Mobile();
    const std::string toHost = Field(m, "tohostid"), name64 = Field(m, "collectionname");
    // The host may be given with or without the "hs-" prefix: a node with udid "ab12" accepts both
    // "ab12" and "hs-ab12". The empty udid is refused because "" or "hs-" would match it.
    if (Field(m, "mobile") != mobile || (toHost != udid && toHost != "hs-" + udid) ||
        udid.empty()) {
        Log::Warning(kTag, "ParseMOCreateCollection: mobile [%s] OR udid [%s] doesnt match",
                     Field(m, "mobile"), toHost);
        return;
    }
    // The decoded name is used for the checks and the folder; the request below sends the encoded
    // text on unchanged. A null character is refused because the system ends a path there, and the
    // folder would get a shorter name than the one checked.
    const std::string name = base64_decode(name64);
    // The name from the phone becomes one folder under the save path and nothing else.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        Log::Warning(kTag, "ParseMOCreateCollection: refused collection name [%s]", name);
        return;
    }
    const std::string savePath = mAccount.Hosts().GetCollSavePath();
    if (savePath.empty()) {
        Log::Info(kTag,
                  "ParseMOCreateCollection: no default_collection_save_path in the host file");
        return;
    }
    const std::string folder = savePath + "/" + name;
    Log::Debug(kTag, "ParseMOCreateCollection: cpath: [%s], path[%s]", folder, folder);
    if (Error error; !FileUtil::CreateFolder(folder, &error)) {
        Log::Debug(kTag, "ParseMOCreateCollection: %s", error.message());
        return;
    }
    const std::string fileId =
        FolderListing::FileId({{"path", folder}}, mAccount.Self().Identity());
    std::string hostId = toHost;
    // Brings both accepted spellings to one form for the request: "hs-ab12" becomes "ab12", and
    // "ab12" stays as it is.
    if (StringUtil::StartsWith(hostId, "hs-")) hostId = hostId.substr(3);
    mRequests.SendCreateCollection(name64, base64_encode(folder), fileId, hostId);
    Log::Debug(kTag, "ParseMOCreateCollection: exit");
}

// Brings a web server answer into one shape, an object with type, status and a list named after
// the type, and hands it to the store that keeps that kind of data. For type "groups", a "groups"
// member whose "rows" is a single object becomes a "groups" list of one. A type without a branch
// at the end is logged and otherwise ignored.
void GatewaySession::HandleWSResponse(const json& j, const std::string& type) {
    Log::Debug(kTag, "HandleWSResponse[%s]: inJson: [%s]", type, compact(j));
    // Indexing a const json object with a missing key is undefined, so contains has to come first.
    json out = {{"type", type}, {"status", j.contains("status") ? j["status"] : json("")}};
    // Finds the rows of one member, or null when there are none: a missing member, an empty text,
    // null, {} and [] all count as none. The list is then left out of the result rather than added
    // empty, so consumers must check that it is there. The pointer refers into j.
    auto rows = [&](const char* member) -> const json* {
        const json* m = path(j, {member});
        if (!m || (m->is_string() && m->get<std::string>().empty())) return nullptr;
        const json* r = path(*m, {"rows"});
        if (!r || r->is_null() || ((r->is_object() || r->is_array()) && r->empty())) return nullptr;
        return r;
    };
    // One row arrives as an object, several as a list; consumers get a list either way.
    auto asList = [](const json& r) { return r.is_array() ? r : json::array({r}); };
    // This answer carries two sets of rows, authorised and pending nodes, which go under separate
    // names; other types have one set under their own name.
    if (type == "homeservers") {
        if (const json* r = rows("authorized")) out["homeservers"] = asList(*r);
        if (const json* r = rows("pending")) out["homeservers_pending"] = asList(*r);
    } else if (!type.empty()) {
        if (const json* r = rows(type.c_str())) out[type] = asList(*r);
    }
    Log::Debug(kTag, "HandleWSResponse[%s]: outJson: [%s]", type, compact(out));
    if (type == "homeservers") {
        // The new list is stored in a block of its own because ParseDND, called below for this
        // node's entry, locks mLock itself. The search runs over the local copy, so it needs no
        // lock. The "success" status is supplied here, as ParseDND ignores fields without it.
        const std::string udid = mAccount.Self().Udid();
        {
            std::lock_guard lock(mLock);
            mHomeServers = out;
        }
        if (out.contains("homeservers"))
            for (const auto& hs : out["homeservers"])
                if (hs.is_object() && hs.contains("udid") && JsonUtil::AsText(hs["udid"]) == udid)
                    ParseDND({{"hsudid", udid},
                              {"action", hs.contains("dnd") ? JsonUtil::AsText(hs["dnd"]) : ""},
                              {"status", "success"}});
    } else if (type == "groups") {
        mAccount.Groups().UpdateGroupInfo(out);
    } else if (type == "group_contacts") {
        mAccount.Groups().UpdateGroupContactsInfo(out);
    } else if (type == "collections") {
        Collections& collections = mAccount.Collections();
        // The list must be taken in before the claim below, which works on the collections it
        // names.
        collections.UpdateCollectionInfo(out);
        // Claim the listed collections whose folders this node holds, so that a node signing in
        // for the first time scans and serves them now rather than after its next sign-in.
        collections.UpdateHostInfo();
        // Generating the metadata comes last so that it takes in the collections claimed just
        // above.
        collections.GenerateFullMetaData();
    } else if (type == "collection_permissions") {
        // WsParse expects text, so the reshaped answer is written out again. ParseLogin calls it
        // with "all" and an empty text to load the permissions already stored.
        if (Error error; !mAccount.Permissions().WsParse(type, compact(out), &error))
            Log::Debug(kTag, "HandleWSResponse[%s]: permissions kept as they were: %s", type,
                       error.message());
    }
}
