// Throughput peer on rtc, driven over stdin/stdout (one JSON object per line), for the benchmark.
// Commands: init {role}, remote {sdp, descType}, candidate {candidate, mid}, expect {bytes},
// send {bytes, size}, progress, rss. Events: description, candidate, open, done {bytes}, sent
// {rssKiB, hwmKiB}, progress {bytes received so far}, rss {rssKiB, hwmKiB}, state {state} (the
// connection's), closed (the channel's).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "rtc/rtc.hpp"

using json = nlohmann::json;

namespace {

constexpr size_t kHighWater = 4 << 20;  // the sender keeps at most this much queued
constexpr size_t kLowWater = 1 << 20;   // and refills once the queue falls to this

std::mutex gOut;
// Callbacks of the rtc library and the command loop both write events, so the lock keeps each JSON
// line whole. std::endl flushes, so a driver reading through a pipe gets the event at once.
void emit(const json& j) {
    std::lock_guard lock(gOut);
    std::cout << j.dump() << std::endl;
}

// The key includes its colon. For "VmRSS:" and a line "VmRSS:\t  5124 kB", the tab is skipped and
// stol reads 5124, stopping at the unit. Gives -1 when no line starts with the key.
long statusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

}  // namespace

int main() {
    if (getenv("RTC_DEBUG")) rtc::InitLogger(rtc::LogLevel::Verbose);  // on stderr
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    std::mutex sendMutex;
    size_t toSend = 0, messageSize = 262144;
    std::atomic<size_t> received{0};
    std::atomic<size_t> expected{0};
    rtc::binary payload;

    // Both peers create the channel themselves with the same id, because a negotiated channel is
    // not announced to the other side. The callbacks hold references to main's locals.
    auto makeChannel = [&] {
        rtc::DataChannelInit init;
        init.negotiated = true;
        init.id = 2;
        dc = pc->createDataChannel("bench", init);
        dc->onOpen([&] { emit({{"type", "open"}}); });
        dc->onClosed([] { emit({{"type", "closed"}}); });
        dc->onMessage(
            [&](rtc::binary b) {
                // The atomic addition returns the new total, so each message compares its own sum.
                // "done" needs an exact match, so expect has to be handled before the last message
                // arrives.
                size_t total = received += b.size();
                if (total == expected.load()) emit({{"type", "done"}, {"bytes", total}});
            },
            nullptr);
        dc->setBufferedAmountLowThreshold(kLowWater);
    };
    // Tops up the send queue. It runs from the send command and again whenever the queue falls to
    // kLowWater, possibly on another thread, hence the lock around toSend.
    auto pump = [&] {
        std::lock_guard lock(sendMutex);
        // The queue is checked before each message, so it can pass kHighWater by less than one
        // message. At 262144 bytes, 16 messages fill the 4 MiB.
        while (toSend > 0 && dc->bufferedAmount() < kHighWater) {
            // The last message may be shorter, so the bytes sent add up to exactly what was asked:
            // 600000 goes out as 262144, 262144 and 75712.
            size_t n = std::min(toSend, messageSize);
            if (!dc->send(rtc::binary(payload.begin(), payload.begin() + long(n)))) return;
            toSend -= n;
        }
        // Reported only when nothing is left to hand over and the queue is empty, so the memory
        // figures belong to a finished send.
        if (toSend == 0 && dc->bufferedAmount() == 0)
            emit({{"type", "sent"},
                  {"rssKiB", statusKiB("VmRSS:")},
                  {"hwmKiB", statusKiB("VmHWM:")}});
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        // An empty line is not valid JSON and would make the parser throw.
        if (line.empty()) continue;
        json c = json::parse(line);
        std::string cmd = c["cmd"];
        if (cmd == "init") {
            bool offer = c["role"] == "offer";
            rtc::Configuration config;
            // The offering side negotiates by itself once its channel exists. The answering side
            // waits until the remote description is in and its channel is made, then asks for its
            // answer explicitly.
            config.disableAutoNegotiation = !offer;
            pc = std::make_shared<rtc::PeerConnection>(config);
            pc->onStateChange([](rtc::PeerConnection::State state) {
                // Indexed by the enum's value, so the order has to match
                // rtc::PeerConnection::State.
                static const char* const names[] = {"new",          "connecting", "connected",
                                                    "disconnected", "failed",     "closed"};
                emit({{"type", "state"}, {"state", names[int(state)]}});
            });
            pc->onLocalDescription([](rtc::Description d) {
                emit({{"type", "description"},
                      {"sdp", std::string(d)},
                      {"descType", d.typeString()}});
            });
            pc->onLocalCandidate([](rtc::Candidate cand) {
                emit({{"type", "candidate"}, {"candidate", cand.candidate()}, {"mid", cand.mid()}});
            });
            if (offer) makeChannel();
        } else if (cmd == "remote") {
            pc->setRemoteDescription(
                rtc::Description(std::string(c["sdp"]), std::string(c["descType"])));
            // Only the answering side has no channel yet; for the offering side this command
            // merely applies the answer.
            if (!dc) {
                makeChannel();
                pc->setLocalDescription();
            }
        } else if (cmd == "candidate") {
            pc->addRemoteCandidate(
                rtc::Candidate(std::string(c["candidate"]), std::string(c["mid"])));
        } else if (cmd == "expect") {
            expected = c["bytes"].get<size_t>();
        } else if (cmd == "progress") {
            emit({{"type", "progress"}, {"bytes", received.load()}});
        } else if (cmd == "rss") {
            emit({{"type", "rss"},
                  {"rssKiB", statusKiB("VmRSS:")},
                  {"hwmKiB", statusKiB("VmHWM:")}});
        } else if (cmd == "send") {
            messageSize = c["size"].get<size_t>();
            payload.assign(messageSize, std::byte{0x5a});
            // The product is cut to its low byte, so i = 2 gives 262 - 256 = 6. As 131 is odd, the
            // pattern takes all 256 values before it repeats.
            for (size_t i = 0; i < messageSize; ++i) payload[i] = std::byte(i * 131);
            // Set after messageSize and payload are ready, since pump reads both.
            dc->onBufferedAmountLow(pump);
            {
                std::lock_guard lock(sendMutex);
                toSend = c["bytes"].get<size_t>();
            }
            // The first fill has to come from here: the low-water callback fires only when a
            // filled queue drains.
            pump();
        } else if (cmd == "exit") {
            break;
        }
    }
    // Reached by exit or by the end of stdin; either pointer is still null if no command created
    // it.
    if (dc) dc->close();
    if (pc) pc->close();
    return 0;
}
