// Control messages and file headers from a peer, fed in order to the peer manager's file-share
// handlers and to an upload channel, for a peer of the account's owner on a node that hosts one
// collection (its thumbnail archives made by a stand-in generator). Pieces are separated by a 0 byte; pieces that are not JSON objects are dropped as
// the channel drops them. Nothing goes on the network: the connection never gets a remote side.
#include <filesystem>
#include <fstream>
#include <memory>

#include "FuzzInput.h"
#include "store/AccountSession.h"
#include "store/JsonUtil.h"
#include "transfer/ThumbnailUtil.h"
#include "transfer/WebRtcChannel.h"
#include "transfer/WebRtcManager.h"
#include "transfer/WebRtcPeer.h"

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

// One node for the whole run: its peer connection and threads are made once.
struct Node {
    ScratchFolder folder;
    AccountSession account{folder.Path() + "/", std::make_shared<Account>("91", "98765", "Fuzz")};
    Gateway gateway;
    Previews previews;
    std::unique_ptr<WebRtcManager> manager;
    std::shared_ptr<WebRtcPeer> peer;
    std::shared_ptr<WebRtcChannel> upload;

    Node() {
        const std::string shared = folder.Path() + "/shared";
        std::filesystem::create_directories(shared);
        std::ofstream(shared + "/a.jpg") << "photo";
        account.Hosts().Update("addcollection", "c1", nullptr);
        nlohmann::json collection = {
            {"cid", "c1"}, {"fileId", "root"}, {"path", shared}, {"mobile", "98765"}};
        nlohmann::json generated;
        account.Collections().Generate(collection, generated);
        account.Collections().Update("c1", generated);
        manager = std::make_unique<WebRtcManager>(account, gateway, nullptr, &previews);
        manager->CreatePeer(account.Self().Identity(), "phone", "c1", "", false, "0");
        peer = manager->GetPeer(account.Self().Identity(), "phone");
        nlohmann::json request = {
            {"collection_id", "c1"},
            {"response_details", {{"file_id", "up1"}, {"uploading", "true"}}}};
        upload = peer->CreateChannel("up1", request, false);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Node node;
    FuzzInput in(data, size);
    while (!in.Done()) {
        nlohmann::json msg;
        if (!JsonUtil::ParseText(in.Piece(), msg, "fuzz") || !msg.is_object()) continue;
        if (JsonUtil::Get(msg, "type") == "file")
            node.upload->FileReceive(msg);
        else
            node.manager->HandleSignallingMessage(msg, *node.peer);
    }
    return 0;
}
