// Builds every request to the gateway and hands it to the session's sender.
#pragma once

#include <string>
#include <utility>
#include <vector>

class Account;
class GatewaySender;

class GatewayRequests {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // account: whose udid, country code and mobile close every document.
    GatewayRequests(GatewaySender& sender, const Account& account);

    // The request document: action, fields in order, then udid, ccode and mobile.
    std::string Document(const std::string& action, Fields fields) const;
    // The frame that carries a document: "<payload>" + Base64 of the document enciphered with
    // key + "</payload>". Empty when it cannot be enciphered (no key yet).
    static std::string Frame(const std::string& document, const std::string& key);
    bool Send(const std::string& action, Fields fields);

    void SendRegister(const std::string& emailid, const std::string& displayname,
                      const std::string& givendevice, const std::string& hsplatform,
                      const std::string& versionname, const std::string& versioncode);
    void SendUnregister();
    void SendAuthorize(const std::string& emailid, const std::string& dispname,
                       const std::string& givendevice, const std::string& authcode);
    void SendLogin(const std::string& devicename, const std::string& platform);
    void ServerKA();
    void SendRelay(const std::string& toudid, const std::string& tomobile,
                   const std::string& payload);
    void SendUpdateCollectionInfo(const std::string& collectionid, const std::string& payload);
    void SendCreateCollection(const std::string& collectionname, const std::string& path,
                              const std::string& fileid, const std::string& hostudid);
    void SendDndHomeServer(bool on);
    void SendUpdateUsage(const std::string& upload, const std::string& download);
    void SendWebServerRequestViaGW(const std::string& action);

private:
    GatewaySender& mSender;
    const Account& mAccount;
};
