// Control messages and file headers from a peer, fed in order to one peer's file-share protocol
// and to an upload's receiver, for a phone of the account's owner on a node that hosts one
// collection (its preview archives made by a stand-in generator). Pieces are separated by a 0
// byte; pieces that are not JSON objects are dropped as the peer drops them. Control messages go
// through the peer's queue, as the node hands them over, and each input ends once that queue has
// run what it took (the protocol runs on its queue only). Nothing goes on the network: the peer
// is a stand-in that takes every request.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "FuzzInput.h"
#include "store/AccountSession.h"
#include "store/JsonUtil.h"
#include "transfer/FileShareProtocol.h"
#include "transfer/ThumbnailUtil.h"
#include "transfer/UploadReceiver.h"
#include "transfer/WebRtcManager.h"

namespace {

struct Gateway : PeerGateway {
    void Relay(const std::string&, nlohmann::json) override {}
    void SendUpdateUsage(const std::string&, const std::string&) override {}
    void SendUpdateCollectionInfo(const std::string&, const std::string&) override {}
    TurnInfo GetTurnInfo() override { return {}; }
};

struct Previews : ThumbnailGenerator {
    bool generateThumbnailForFile(const std::string&, const std::string& dest, int) override {
        return static_cast<bool>(std::ofstream(dest) << "PNG");
    }
};

struct Link {
    using Start = PeerLink::Start;

    void SendSignal(const nlohmann::json&) {}
    size_t MaxSignalSize() { return 65536; }
    Start Send(const std::string&, SendRequest, bool) { return Start::Started; }
    Start Receive(const std::string&, UploadTicket, nlohmann::json) { return Start::Started; }
    void UseSignallingFor(const std::string&) {}
    void CloseFile(const std::string&) {}
    // These methods as the protocol's link; the stand-in lives as long as the protocol.
    PeerLink Functions() {
        PeerLink l;
        l.sendSignal = [this](const nlohmann::json& m) { SendSignal(m); };
        l.sendSignalText = [this](const std::string& t) {
            SendSignal(nlohmann::json::parse(t).at("msg"));
        };
        l.maxSignalSize = [this] { return MaxSignalSize(); };
        l.sendOn = [this](const std::string& label, SendRequest r, bool over) {
            return Send(label, std::move(r), over);
        };
        l.receiveOn = [this](const std::string& label, UploadTicket t, nlohmann::json ack) {
            return Receive(label, std::move(t), std::move(ack));
        };
        l.useSignallingFor = [this](const std::string& label) { UseSignallingFor(label); };
        l.closeFile = [this](const std::string& label) { CloseFile(label); };
        return l;
    }
};

// One node for the whole run: its workers are made once.
struct Node {
    ScratchFolder folder;
    AccountSession account{folder.Path() + "/", std::make_shared<Account>("91", "98765", "Fuzz")};
    Gateway gateway;
    Previews previews;
    std::unique_ptr<WebRtcManager> manager;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    std::shared_ptr<PeerQueues::Queue> queue;
    std::unique_ptr<FileShareProtocol> protocol;
    std::shared_ptr<UploadReceiver> upload;

    Node() {
        const std::string shared = folder.Path() + "/shared";
        std::filesystem::create_directories(shared);
        std::filesystem::create_directories(account.UserDir());
        std::ofstream(shared + "/a.jpg") << "photo";
        // The node's own entry hosts c1, so requests get past the hosting check.
        std::ofstream(account.UserDir() + "host.json")
            << R"({"clients":[{"udid":"node-1","type":"homeserver","collection_ids":["c1"]}]})";
        account.Self().SetUdid("node-1");
        account.Hosts().Init("node-1");
        nlohmann::json collection = {
            {"cid", "c1"}, {"fileId", "root"}, {"path", shared}, {"mobile", "98765"}};
        nlohmann::json generated;
        account.Collections().Generate(collection, generated);
        account.Collections().Update("c1", generated);
        manager = std::make_unique<WebRtcManager>(account, gateway, nullptr, &previews);
        queue = manager->Context().queues.Make(256, 1 << 20);
        protocol = std::make_unique<FileShareProtocol>(manager->Context(), link->Functions(), link,
                                                       queue, "+9198765", "phone");
        UploadTicket ticket{"c1", "up1", "up.jpg", shared, "+9198765", "phone"};
        upload = std::make_shared<UploadReceiver>(manager->Context(), ticket, "up1");
    }

    // Returns once the queue has run what was posted before.
    void Drain() {
        std::promise<void> done;
        while (!queue->Post([&done] { done.set_value(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.get_future().wait();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed: the workers may still run the results of slow work when the process ends.
    static Node& node = *new Node;
    FuzzInput in(data, size);
    while (!in.Done()) {
        const std::string piece = in.Piece();
        nlohmann::json msg;
        if (!JsonUtil::ParseText(piece, msg, "fuzz") || !msg.is_object()) continue;
        if (JsonUtil::Get(msg, "type") == "file")
            node.upload->OnHeader(msg);
        else
            node.protocol->Deliver("signalling", std::move(msg), piece.size());
    }
    node.Drain();
    return 0;
}
