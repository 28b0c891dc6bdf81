// The local message channel's envelopes in both directions: the codec, the status-event form and
// the handlers on each side (a service with no account; a message handler with no delegate).
#include "FuzzInput.h"
#include "frontend/MessageHandler.h"
#include "service/LocalChannel.h"
#include "service/ServiceCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MessageHandler& handler = *[] {
        auto* h = new MessageHandler;
        h->SetExitDelayMs(0);
        return h;
    }();
    static ServiceCore service(ServiceCore::Settings{});
    FuzzInput in(data, size);
    const std::string text = in.Rest();
    service.ReceiveText(text, static_cast<int>(text.size()), "127.0.0.1", 49150);
    handler.msgReceived(text);
    for (auto envelope : {LocalChannel::Envelope::Service, LocalChannel::Envelope::Client}) {
        const auto message = LocalChannel::Unwrap(envelope, text);
        if (!message) continue;
        service.Deliver(*message, false);
        if (const auto event = StatusEvent::FromMessage(*message)) {
            handler.OnStatusEvent(*event);
            StatusEvent::FromMessage(event->ToMessage());
            LocalChannel::Wrap(envelope, event->ToMessage());
        }
    }
    return 0;
}
