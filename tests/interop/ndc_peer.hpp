// Drives tests/interop/ndc_peer.js (a node-datachannel peer), or another peer speaking its JSON
// lines, from a test.
#pragma once

#include <nlohmann/json.hpp>
#include <thread>

#include "common/loopback.hpp"
#include "subprocess.hpp"

namespace rtctest {

class NdcPeer {
public:
    using json = nlohmann::json;

    NdcPeer();
    // Another peer program speaking the same lines; it must print a "ready" event first.
    explicit NdcPeer(const std::vector<std::string>& argv);
    ~NdcPeer();

    void command(const json& c);
    // Called on the reader thread for every event, before it is stored.
    void onEvent(std::function<void(const json&)> f);
    // Waits until some stored event satisfies pred (checked on every new event).
    bool waitFor(const std::function<bool(const std::vector<json>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<json> events();
    void kill();
    // Ends event delivery; no onEvent call runs after this returns.
    void stop();

private:
    std::unique_ptr<Subprocess> mProc;
    std::thread mReader;
    std::mutex mWriteMutex;
    Waiter mWaiter;
    std::vector<json> mEvents;
    std::function<void(const json&)> mOnEvent;
    std::atomic<bool> mStop{false};
};

inline bool hasEvent(const std::vector<nlohmann::json>& events, const std::string& type,
                     const std::string& key = "", const nlohmann::json& value = nullptr) {
    for (const auto& e : events)
        if (e.value("type", "") == type && (key.empty() || (e.contains(key) && e[key] == value)))
            return true;
    return false;
}

}  // namespace rtctest
