// Two rtc peers in one process, signalling through direct calls.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "rtc/rtc.hpp"

namespace rtctest {

// A negotiated channel with an explicit stream id.
inline rtc::DataChannelInit negotiated(uint16_t id) {
    rtc::DataChannelInit init;
    init.negotiated = true;
    init.id = id;
    return init;
}

// size bytes of a pattern that differs per seed, to check content and order.
inline rtc::binary pattern(size_t size, unsigned seed) {
    rtc::binary b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::byte((i * 31 + seed) & 0xff);
    return b;
}

// An IPv4 address of an interface that is up and not loopback: the ICE agent gathers on those only.
// Empty when the machine has none.
inline std::string hostAddress() {
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK) &&
            (i->ifa_flags & IFF_UP)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
            found = text;
        }
    freeifaddrs(list);
    return found;
}

// Waits on a condition that callbacks change.
class Waiter {
public:
    template <typename F>
    void update(F f) {
        {
            std::lock_guard lock(mMutex);
            f();
        }
        mCv.notify_all();
    }
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mMutex);
        return mCv.wait_for(lock, timeout, pred);
    }
    std::mutex& mutex() { return mMutex; }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
};

struct LoopbackPair {
    using State = rtc::PeerConnection::State;

    std::shared_ptr<rtc::PeerConnection> offerer, answerer;
    Waiter waiter;
    State offererState = State::New, answererState = State::New;
    std::vector<std::string> candidates;  // every local candidate of both sides
    // Applied to the offer and the answer text on the way across.
    std::function<std::string(std::string)> mungeOffer = [](std::string s) { return s; };
    std::function<std::string(std::string)> mungeAnswer = [](std::string s) { return s; };
    // Applied to each trickled candidate on the way across; an empty result drops it.
    std::function<std::string(bool fromOfferer, std::string)> mungeCandidate =
        [](bool, std::string s) { return s; };

    // The answerer does not negotiate by itself, so channels created on it before the offer
    // arrives do not make it offer too; it answers when the offer comes.
    static rtc::Configuration answering(rtc::Configuration config) {
        config.disableAutoNegotiation = true;
        return config;
    }

    explicit LoopbackPair(rtc::Configuration config = {})
        : offerer(std::make_shared<rtc::PeerConnection>(config)),
          answerer(std::make_shared<rtc::PeerConnection>(answering(config))) {
        std::weak_ptr<rtc::PeerConnection> wo = offerer, wa = answerer;
        offerer->onLocalDescription([this, wa](rtc::Description d) {
            if (auto a = wa.lock()) {
                a->setRemoteDescription(
                    rtc::Description(mungeOffer(std::string(d)), d.typeString()));
                a->setLocalDescription();
            }
        });
        answerer->onLocalDescription([this, wo](rtc::Description d) {
            if (auto o = wo.lock())
                o->setRemoteDescription(
                    rtc::Description(mungeAnswer(std::string(d)), d.typeString()));
        });
        offerer->onLocalCandidate([this, wa](rtc::Candidate c) {
            waiter.update([&] { candidates.push_back(c.candidate()); });
            auto text = mungeCandidate(true, std::string(c));
            if (auto a = wa.lock(); a && !text.empty()) a->addRemoteCandidate(rtc::Candidate(text));
        });
        answerer->onLocalCandidate([this, wo](rtc::Candidate c) {
            waiter.update([&] { candidates.push_back(c.candidate()); });
            auto text = mungeCandidate(false, c.candidate());
            if (auto o = wo.lock(); o && !text.empty())
                o->addRemoteCandidate(rtc::Candidate(text, c.mid()));
        });
        offerer->onStateChange([this](State s) { waiter.update([&] { offererState = s; }); });
        answerer->onStateChange([this](State s) { waiter.update([&] { answererState = s; }); });
    }

    bool waitConnected() {
        return waiter.wait(
            [&] { return offererState == State::Connected && answererState == State::Connected; });
    }
};

}  // namespace rtctest
