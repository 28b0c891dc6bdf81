/*
 * Runs a peer program as a child process and talks to it in JSON lines. A reader thread parses
 * each line, passes the event to the current handler, then appends it to the list that waitFor and
 * events read under the waiter's mutex. Commands go out under a separate mutex, so sending does
 * not contend with event delivery. Construction waits for the "ready" event or the timeout.
 */
#include "ndc_peer.hpp"

#include <cstdlib>

namespace rtctest {

namespace {

std::vector<std::string> ndcCommand() {
    setenv("QM_NODE_MODULES", nodeModulesDir().c_str(), 1);
    return {"node", std::string(QM_SOURCE_DIR) + "/tests/interop/ndc_peer.js"};
}

}  // namespace

NdcPeer::NdcPeer() : NdcPeer(ndcCommand()) {}

NdcPeer::NdcPeer(const std::vector<std::string>& argv) {
    mProc = std::make_unique<Subprocess>(argv);
    mReader = std::thread([this] {
        while (!mStop.load()) {
            auto line = mProc->readLine(std::chrono::milliseconds(200));
            if (!line) continue;
            json event;
            try {
                event = json::parse(*line);
            } catch (...) {
                continue;
            }
            std::function<void(const json&)> f;
            {
                // Copied under the lock but called outside it, so a handler can itself call events
                // or onEvent.
                std::lock_guard lock(mWaiter.mutex());
                f = mOnEvent;
            }
            if (f) f(event);
            mWaiter.update([&] { mEvents.push_back(event); });
        }
    });
    waitFor([](const std::vector<json>& e) { return hasEvent(e, "ready"); });
}

NdcPeer::~NdcPeer() {
    // The reader uses mProc, so it is joined before the process is killed.
    stop();
    kill();
}

void NdcPeer::stop() {
    mStop = true;
    if (mReader.joinable()) mReader.join();
}

void NdcPeer::kill() {
    std::lock_guard lock(mWriteMutex);
    mProc->kill();
}

void NdcPeer::command(const json& c) {
    std::lock_guard lock(mWriteMutex);
    mProc->writeLine(c.dump());
}

void NdcPeer::onEvent(std::function<void(const json&)> f) {
    std::lock_guard lock(mWaiter.mutex());
    mOnEvent = std::move(f);
}

bool NdcPeer::waitFor(const std::function<bool(const std::vector<json>&)>& pred,
                      std::chrono::milliseconds timeout) {
    return mWaiter.wait([&] { return pred(mEvents); }, timeout);
}

std::vector<nlohmann::json> NdcPeer::events() {
    std::lock_guard lock(mWaiter.mutex());
    return mEvents;
}

}  // namespace rtctest
