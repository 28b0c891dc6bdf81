// Payload documents fed in order to the gateway session's action handlers, on a signed-in account
// whose store lives in a scratch folder. Documents are separated by a 0 byte; the requests the
// handlers send are captured, not sent.
#include <memory>

#include "FuzzInput.h"
#include "foundation/Timer.h"
#include "gateway/GatewaySender.h"
#include "gateway/GatewaySession.h"
#include "gateway/PeerSignalling.h"
#include "store/AccountSession.h"

namespace {

struct Discard : GatewaySender {
    bool SendDocument(const std::string&, const std::string&) override { return true; }
};

struct Quiet : GatewayEvents {
    void OnWebSocketResponse(const GwResponseInfo&) override {}
    void OnConnectionClosed() override {}
    void OnDndStatus(bool) override {}
    void OnNetworkError() override {}
    void OnNetworkAvailable(bool&) override {}
    void OnCertificateError(const std::string&) override {}
};

struct Peers : PeerSignalling {
    bool OnOffer(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) override {
        return true;
    }
    void OnAnswer(const std::string&, const std::string&, const std::string&) override {}
    void OnCandidate(const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TimerService timers;
    static Quiet quiet;
    ScratchFolder folder;
    AccountSession account(folder.Path() + "/", std::make_shared<Account>("91", "98765", "Fuzz"));
    GatewaySession sdk(account, timers, nullptr, &quiet, std::make_unique<Discard>());
    sdk.Register();
    Peers peers;
    sdk.SetPeerSignalling(&peers);
    FuzzInput in(data, size);
    while (!in.Done()) sdk.ParseWebSocketData("f", in.Piece());
    return 0;
}
