// Builds every enciphered request to the gateway and sends it on the socket.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class WebSocket;

class WSRequest {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    static void SetWebSock(WebSocket* socket, const std::string& key);
    static void SetSelfInfo(const std::string& udid, const std::string& ccode, const std::string& mobile);

    // The request document: action, fields in order, then udid, ccode and mobile.
    static std::string Document(const std::string& action, Fields fields);
    // The frame that carries it: "<payload>" + Base64 of the enciphered document + "</payload>".
    // Empty when the document cannot be enciphered (no key yet).
    static std::string Frame(const std::string& document);
    static void Send(const std::string& action, Fields fields);

    static void SendRegister(const std::string& emailid, const std::string& displayname,
                             const std::string& givendevice, const std::string& hsplatform,
                             const std::string& versionname, const std::string& versioncode);
    static void SendUnregister();
    static void SendAuthorize(const std::string& emailid, const std::string& dispname,
                              const std::string& givendevice, const std::string& authcode);
    static void SendLogin(const std::string& devicename, const std::string& platform);
    static void ServerKA();
    static void SendRelay(const std::string& toudid, const std::string& tomobile, const std::string& payload);
    static void SendUpdateCollectionInfo(const std::string& collectionid, const std::string& payload);
    static void SendCreateCollection(const std::string& collectionname, const std::string& path,
                                     const std::string& fileid, const std::string& hostudid);
    static void SendDndHomeServer(bool on);
    static void SendUpdateUsage(const std::string& upload, const std::string& download);
    static void SendWebServerRequestViaGW(const std::string& action);

private:
    static std::mutex sLock;  // the statics change at registration and at each lookup answer
    static std::string mUdid;
    static std::string mCcode;
    static std::string mMobile;
    static std::string mKey;
    static WebSocket* mWebSock;
};
