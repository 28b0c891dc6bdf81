// ICE (libnice, RFC 5245 with trickle and checks of the selected pair): the bottom layer of a peer
// connection. One stream with one component. Network thread only, except resolveServers().
#pragma once

#include <vector>

#include "datagramsender.hpp"
#include "handles.hpp"
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"
#include "transport.hpp"

struct _NiceAgent;

namespace rtc::impl {

class IceTransport final : public Transport {
public:
    struct Server {
        IceServer server;
        string address;  // resolved
    };
    using CandidateCallback = std::function<void(string sdp)>;
    using GatheringDoneCallback = std::function<void()>;

    // Resolves the configured server names on the calling thread; servers that cannot be used are
    // skipped with a log line.
    static std::vector<Server> resolveServers(const Configuration& config);
    // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
    static bool wellFormed(const Candidate& candidate);

    IceTransport(const Configuration& config, const std::vector<Server>& servers, bool controlling,
                 CandidateCallback candidateCallback, GatheringDoneCallback gatheringDoneCallback,
                 StateCallback stateCallback);
    ~IceTransport() override;

    void start() override;
    bool send(Bytes data) override;

    bool controlling() const { return mControlling; }
    void setControlling(bool controlling);
    std::pair<string, string> localCredentials() const;  // ufrag, pwd
    void setRemoteCredentials(const string& ufrag, const string& pwd);
    // false when gathering could not start.
    bool gather();
    void addRemoteCandidate(const Candidate& candidate);
    void remoteGatheringDone();

private:
    void received(Bytes data);
    void componentStateChanged(unsigned state);
    void enlargeSocketBuffers();
    // Sends through the output thread while the selected pair is a plain UDP one (not relayed
    // through TURN, whose framing the agent adds), else through the agent.
    void updateRoute();
    void newCandidate(void* candidate);

    static void onRecv(_NiceAgent*, unsigned, unsigned, unsigned size, char* data, void* link);
    static void onComponentState(_NiceAgent*, unsigned, unsigned component, unsigned state,
                                 void* link);
    static void onNewCandidate(_NiceAgent*, void* candidate, void* link);
    static void onGatheringDone(_NiceAgent*, unsigned, void* link);
    static void onSelectedPair(_NiceAgent*, unsigned, unsigned component, void*, void*, void* link);

    const CandidateCallback mCandidateCallback;
    const GatheringDoneCallback mGatheringDoneCallback;
    GObjectPtr<_NiceAgent> mAgent;
    unsigned mStreamId = 0;
    int mBufferedSocket = -1;  // the selected socket whose buffers were enlarged
    std::shared_ptr<const DatagramSender::Route> mRoute;
    bool mControlling;
};

}  // namespace rtc::impl
