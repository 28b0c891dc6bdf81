// What the gateway session reports to the service core, and the records it passes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct _GW_RESPONSE_INFO_ {
    int type = 0;
    int code = -1;
    std::string extra1;
    std::string extra2;
    std::string ip;
    std::string port;
    std::string status;
    std::string message;
};

// Relay server details from "turndetails". The password exists only in memory.
struct _TURN_INFO_ {
    std::string ip;
    std::string udpport;
    std::string tcpport;
    std::string username;
    std::string password;
    std::string domain;
};

struct _USER_PRIVILEGE_ {
    double upload_limit = 0;
    double download_limit = 0;
    double used_download_limit = 0;
    double used_upload_limit = 0;
    std::string alpha_user;
    std::string access_history_days;
};

class TernSdkCB {
public:
    virtual ~TernSdkCB() = default;
    virtual void OnWebSocketResponse(const _GW_RESPONSE_INFO_& info) = 0;
    virtual void OnConnectionClosed() = 0;
    virtual void OnDndStatus(bool dnd) = 0;
    virtual void OnNetworkError() = 0;
    virtual void OnNetworkAvailable(bool& reconnecting) = 0;
    virtual void OnNotifyClient(const std::string& text, const nlohmann::json& value) = 0;
};
