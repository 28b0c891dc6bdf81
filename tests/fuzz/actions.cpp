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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TimerService timers;
    ScratchFolder folder;
    AccountSession account(folder.Path() + "/", std::make_shared<Account>("91", "98765", "Fuzz"));
    GatewaySession sdk(account, timers, nullptr, GatewayEvents{}, std::make_unique<Discard>());
    sdk.Register();
    sdk.SetPeerSignalling({[](const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&) { return true; },
                           {},
                           {}});
    FuzzInput in(data, size);
    while (!in.Done()) sdk.ParseWebSocketData("f", in.Piece());
    return 0;
}
