// The file-share protocol of one peer through a stand-in link: every refusal and the exact answers,
// no network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/Sandbox.h"
#include "store/JsonUtil.h"
#include "transfer/FileShareProtocol.h"
#include "transfer/PeerMessages.h"
#include "transfer/TransferContext.h"
#include "transfer/UploadReceiver.h"

using nlohmann::json;

namespace {

// Nothing is relayed or reported from here, and the TURN settings come back empty, so a test can
// look only at what goes through Link.
struct Gateway : PeerGateway {
    void Relay(const std::string&, json) override {}
    void SendUpdateUsage(const std::string&, const std::string&) override {}
    void SendUpdateCollectionInfo(const std::string&, const std::string&) override {}
    TurnInfo GetTurnInfo() override { return {}; }
};

// Stands where the peer's connection would be. It keeps what the protocol hands over instead of
// transmitting it, so a test can read the signals in order and see which transfers were begun.
struct Link {
    using Start = PeerLink::Start;

    // The outcome that Send and Receive report from now on. A test sets it to NoRoom to act out a
    // peer with no channel left, and must set it back before it expects another start.
    Start result = Start::Started;
    std::vector<json> signals;
    std::vector<std::pair<std::string, SendRequest>> sends;
    std::vector<std::pair<std::string, json>> receives;

    void SendSignal(const json& msg) { signals.push_back(msg); }
    size_t MaxSignalSize() { return 262144; }
    // A request is recorded only when the start succeeds, so the size of sends counts transfers
    // that began, not attempts.
    Start Send(const std::string& label, SendRequest request, bool) {
        if (result == Start::Started) sends.emplace_back(label, std::move(request));
        return result;
    }
    // The ticket is dropped. The tests judge an upload by its label and by the acknowledgement
    // that would go out once the channel is open.
    Start Receive(const std::string& label, UploadTicket, json ack) {
        if (result == Start::Started) receives.emplace_back(label, std::move(ack));
        return result;
    }
    void UseSignallingFor(const std::string&) {}
    void CloseFile(const std::string&) {}
    // These methods as the protocol's link; the stand-in lives as long as the protocol.
    PeerLink Functions() {
        PeerLink l;
        l.sendSignal = [this](const json& m) { SendSignal(m); };
        // The text form arrives already wrapped as {"type":"signal","msg":...}, the shape
        // peer::Signal builds. Taking out "msg" makes both ways of signalling land in signals
        // alike; a text without it throws.
        l.sendSignalText = [this](const std::string& t) { SendSignal(json::parse(t).at("msg")); };
        l.maxSignalSize = [this] { return MaxSignalSize(); };
        l.sendOn = [this](const std::string& label, SendRequest r, bool over) {
            return Send(label, std::move(r), over);
        };
        l.receiveOn = [this](const std::string& label, UploadTicket t, json ack) {
            return Receive(label, std::move(t), std::move(ack));
        };
        l.useSignallingFor = [this](const std::string& label) { UseSignallingFor(label); };
        l.closeFile = [this](const std::string& label) { CloseFile(label); };
        return l;
    }
};

const std::string kQuoted = "My \"best\" shot.jpg";

}  // namespace

// A host with one collection, c1, over a temporary folder. "+9198765" is its owner, "+4477" a
// contact with a permission on it, and any other number a stranger. Tests talk to the protocol
// through answer(), or call Handle directly where no signal is expected.
class FileShareProtocolTest : public Sandbox {
protected:
    // The order matters: the files must exist before Generate lists them, and the host file before
    // Init reads it. The host file also names c-ghost, for which no metadata is ever generated, so
    // that a hosted collection without a listing can be asked for.
    void SetUp() override {
        Sandbox::SetUp();
        folder = root + "/Photos";
        write(folder + "/a.jpg", "alpha");
        write(folder + "/empty.dat", "");
        write(folder + "/" + kQuoted, "best!");
        // Exactly one megabyte, the whole upload balance set below (10 - 9), so this file sits
        // right on the limit.
        write(folder + "/mb.dat", std::string(1048576, 'm'));
        write(
            hostFile(),
            R"({"clients":[{"udid":"abc","type":"homeserver","collection_ids":["c1","c-ghost"]}]})");
        hosts().Init("abc");
        json generated;
        // A fatal failure here keeps the test body from running, so no test goes on with a
        // collection that has no listing.
        ASSERT_TRUE(collections().Generate(
            {{"cid", "c1"}, {"fileId", "root"}, {"path", folder}, {"mobile", "98765"}}, generated));
        collections().Update("c1", generated);
        permissions().AddPermission("c1", json::array({{{"cid", "c1"},
                                                        {"ccode", "44"},
                                                        {"mobile", "77"},
                                                        {"gid", ""},
                                                        {"updated", "t"}}}));
        // One megabyte to send, two to receive.
        account->SetPrivilege({10, 10, 8, 9, "", ""});
        // The context is built on the account and the gateway, and the protocol on the context, so
        // it has to exist before as() is called.
        ctx = std::make_unique<TransferContext>(*account, gateway, nullptr, nullptr,
                                                userDir + "webrtc/", userDir + "ActivityLog/");
        link = std::make_shared<Link>();
        as("+9198765");
    }
    // The protocol of a peer of that remote user.
    void as(const std::string& user) {
        // Each call replaces the protocol and gives it a new queue, bounded at 256 waiting tasks
        // and 1 MiB of waiting messages. The link stays the same, so its recorded sends and
        // receives add up across users.
        protocol = std::make_unique<FileShareProtocol>(
            *ctx, link->Functions(), link, ctx->queues.Make(256, 1 << 20), user, "phone-1");
    }
    // Taken down in the reverse order of building: the protocol was given a reference to the
    // context, and the context one to the sandbox's account.
    void TearDown() override {
        protocol.reset();
        ctx.reset();
        Sandbox::TearDown();
    }
    // Reads the listing anew and looks only at the top level of c1. A name that is not there gives
    // an empty id rather than a failure.
    std::string id(const std::string& name) {
        json collection, node;
        collections().Get("c1", collection);
        for (const auto& child : collection["children"])
            if (child["name"] == name) return child["fileId"];
        return "";
    }
    // The one answer to msg, as the peer gets it.
    json answer(const json& msg) {
        // Signals of earlier messages are cleared first, so the count below belongs to this
        // message alone. The check comes straight after Handle, which means the protocol has to
        // answer before Handle returns.
        link->signals.clear();
        protocol->Handle(msg);
        EXPECT_EQ(link->signals.size(), 1u) << msg.dump();
        return link->signals.empty() ? json() : link->signals.back();
    }
    // Folds an answer into one comparable text. An accept stands alone, while other responses
    // carry their reason, as in "reject:Not a host" or "nochange:No change. File md5 synced".
    static std::string outcome(const json& a) {
        const std::string response = a.value("response", "");
        return response == "accept"
                   ? response
                   : response + ":" + JsonUtil::Get(a, "response_details").value("reason", "");
    }
    // The file id is written into the query last and wins over one given there. A caller that
    // passes {} hands in a null value, which the assignment turns into an object.
    json offer(const std::string& fileId, json query = json::object(),
               const std::string& cid = "c1") {
        query["file_id"] = fileId;
        return {{"session", "file"}, {"type", "offer"}, {"collection_id", cid}, {"query", query}};
    }
    // The peer's reply to an accept. The file id sits inside response_details here, whereas an
    // offer carries it inside query.
    static json ack(const std::string& fileId, const std::string& cid = "c1") {
        return {{"session", "file"},
                {"type", "answer"},
                {"collection_id", cid},
                {"response", "accept-ack"},
                {"response_details", {{"file_id", fileId}}}};
    }

    std::string folder;
    // The context is made from the gateway, and the protocol from the context and the link.
    // Members are destroyed in reverse, so this order of declaration keeps what is used alive
    // longer than its user.
    Gateway gateway;
    std::unique_ptr<TransferContext> ctx;
    std::shared_ptr<Link> link;
    std::unique_ptr<FileShareProtocol> protocol;
};

TEST_F(FileShareProtocolTest, FileOffersAreCheckedInOrder) {
    struct Case {
        const char* what;
        std::string user;
        json msg;
        std::string outcome;
    };
    // Several rows fix which check comes first. The contact has no permission on c9 either, yet
    // hears "Not a host", so hosting is checked before permission. The md5 "x" matches no file, so
    // that offer is still accepted; the matching md5 is tried after the table.
    const Case cases[] = {
        {"the owner's file", "+9198765", offer(id("a.jpg")), "accept"},
        {"a contact with a permission", "+4477", offer(id("a.jpg")), "accept"},
        {"a stranger", "+4478", offer(id("a.jpg")), "reject:Permission denied"},
        {"not hosted here, whoever asks", "+4477", offer(id("a.jpg"), {}, "c9"),
         "reject:Not a host"},
        {"hosted but not in the metadata", "+9198765", offer(id("a.jpg"), {}, "c-ghost"),
         "reject:Collection not found"},
        {"an unknown file", "+9198765", offer("nope"), "reject:File not found"},
        {"an empty file", "+9198765", offer(id("empty.dat")), "reject:zerobyte"},
        {"the copy the phone holds", "+9198765", offer(id("a.jpg"), {{"md5", "x"}}), "accept"},
        {"exactly the upload balance", "+9198765", offer(id("mb.dat")), "accept"},
        {"a download is a send like any other", "+9198765",
         offer(id("mb.dat"), {{"download", "true"}}), "accept"},
        {"an attachment", "+9198765",
         offer(id("a.jpg"), {{"attachment", "x"}, {"uploading", "true"}}),
         "reject:Homeserver - Not supported to receive your file"},
        {"a query of the wrong kind", "+9198765", offer(id("a.jpg"), {{"md5", json::array()}}),
         "reject:Invalid request: md5 must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        as(c.user);
        EXPECT_EQ(outcome(answer(c.msg)), c.outcome);
    }
    as("+9198765");
    json collection;
    collections().Get("c1", collection);
    std::string md5;
    for (const auto& child : collection["children"])
        if (child["name"] == "a.jpg") md5 = child["md5"];
    // The md5 comes from the listing, so the phone claims precisely the copy the host knows, and
    // nothing needs to be sent.
    EXPECT_EQ(outcome(answer(offer(id("a.jpg"), {{"md5", md5}}))),
              "nochange:No change. File md5 synced");
    // The balance shrinks to 0.9999999 megabytes, about 1048575.9 bytes. That is a fraction of a
    // byte less than mb.dat needs, so the file accepted in the table is now refused.
    account->SetPrivilege({10, 10, 8, 9.0000001, "", ""});
    EXPECT_EQ(outcome(answer(offer(id("mb.dat")))), "reject:Host's upload limit reached");
}

TEST_F(FileShareProtocolTest, TheAcceptIsExactAndOnlyItsAckStartsTheSend) {
    const std::string fid = id(kQuoted);
    const json accept = answer(offer(fid));
    // The mime type and the md5 are taken from the answer itself, so their values are not checked
    // here. The comparison still fixes the exact set of keys and the other values; the size 5 is
    // the length of "best!".
    EXPECT_EQ(accept, (json{{"session", "file"},
                            {"collection_id", "c1"},
                            {"type", "answer"},
                            {"fileId", fid},
                            {"response", "accept"},
                            {"response_details",
                             {{"file_id", fid},
                              {"file_name", kQuoted},
                              {"file_size", 5},
                              {"file_mime", accept["response_details"]["file_mime"]},
                              {"file_path", folder},
                              {"collection_id", "c1"},
                              {"md5", accept["response_details"]["md5"]}}}}));

    // An ack of another file, or one without its offer, starts nothing.
    EXPECT_EQ(outcome(answer(ack(id("a.jpg")))), "reject:Permission denied");
    // The accepted file id does not help with another collection: hosting is checked for an ack
    // too, before a waiting offer is looked for.
    EXPECT_EQ(outcome(answer(ack(fid, "c9"))), "reject:Not a host");
    EXPECT_TRUE(link->sends.empty());
    // The ack of the offer: the file found by its id through the listing, whatever its name holds.
    link->signals.clear();
    // Handle is called directly because answer() insists on one signal, and an ack that starts a
    // send produces none.
    protocol->Handle(ack(fid));
    EXPECT_TRUE(link->signals.empty());
    ASSERT_EQ(link->sends.size(), 1u);
    EXPECT_EQ(link->sends[0].first, fid);
    EXPECT_EQ(link->sends[0].second.path, folder + "/" + kQuoted);
    EXPECT_EQ(link->sends[0].second.fileName, kQuoted);
    // Each offer is used up by its ack; a peer with no channel left is told to come back.
    EXPECT_EQ(outcome(answer(ack(fid))), "reject:Permission denied");
    // The earlier offer is spent, so a new one is needed to get past the permission check and
    // reach the link, which now has no room.
    answer(offer(fid));
    link->result = PeerLink::Start::NoRoom;
    EXPECT_EQ(outcome(answer(ack(fid))), "reject:Busy, try again later");
}

TEST_F(FileShareProtocolTest, UploadsOnlyByTheOwnerWithNamesAFileSystemHolds) {
    // Builds an upload offer. The keys in extra are merged over the basic ones, so a case can add
    // a size. Without one, no file_size is stated at all.
    const auto upload = [](const std::string& fileId, const std::string& name,
                           json extra = json::object()) {
        json query = {{"file_id", fileId}, {"file_name", name}, {"uploading", "true"}};
        query.update(extra);
        return json{
            {"session", "file"}, {"type", "offer"}, {"collection_id", "c1"}, {"query", query}};
    };
    struct Case {
        const char* what;
        std::string user;
        json msg;
        std::string outcome;
    };
    // In the staging case the id has 200 characters and the name 62. Each fits a file system's
    // usual 255 alone, but not the two together. The c9 case leaves out the type and gives
    // uploading as a boolean, and is still treated as an upload. The accepted u2 states no size,
    // so a missing size is no reason to refuse.
    const Case cases[] = {
        {"by a contact", "+4477", upload("u1", "new.jpg"), "reject:Permission denied"},
        {"into a collection hosted elsewhere", "+9198765",
         json{{"session", "file"},
              {"collection_id", "c9"},
              {"query", {{"file_id", "u1"}, {"uploading", true}}}},
         "reject:Not a host"},
        {"an id that leaves the folder", "+9198765", upload("../u1", "new.jpg"),
         "reject:Invalid file name"},
        {"a name that leaves the folder", "+9198765", upload("u1", "a/new.jpg"),
         "reject:Invalid file name"},
        {"a name too long for the file system", "+9198765", upload("u1", std::string(256, 'n')),
         "reject:Invalid file name"},
        {"a staging name too long", "+9198765",
         upload(std::string(200, 'i'), "x." + std::string(60, 'e')), "reject:Invalid file name"},
        {"beyond the download balance", "+9198765",
         upload("u1", "new.jpg", {{"file_size", 2 * 1048576 + 1}}),
         "reject:Remote download limit reached"},
        {"a quote and a backslash are characters", "+9198765",
         upload("u2", "back\\slash \"q\".jpg"), "accept"},
        {"exactly the download balance", "+9198765",
         upload("u3", "new.jpg", {{"file_size", 2 * 1048576}}), "accept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        as(c.user);
        EXPECT_EQ(outcome(answer(c.msg)), c.outcome);
    }
    // Only the two accepted rows reached the link. The first of them is u2, whose acknowledgement
    // is read below.
    ASSERT_EQ(link->receives.size(), 2u);
    const json& ackMsg = link->receives[0].second;
    EXPECT_EQ(ackMsg["response"], "accept-ack");
    EXPECT_EQ(ackMsg["response_details"]["reason"], "Data channel opened. Send the the file.");
    EXPECT_EQ(ackMsg["response_details"]["file_name"], "back\\slash \"q\".jpg");
    // The acknowledgement must not echo the query of the offer it answers.
    EXPECT_FALSE(ackMsg.contains("query"));
    link->result = PeerLink::Start::NoRoom;
    EXPECT_EQ(outcome(answer(upload("u4", "new.jpg"))), "reject:Busy, try again later");

    // Sizes are weighed whole, past 32 bits: cut to their low 32 bits, these would fit.
    link->result = PeerLink::Start::Started;
    EXPECT_EQ(outcome(answer(upload("u5", "big.iso", {{"file_size", (1ULL << 32) + 100}}))),
              "reject:Remote download limit reached");
    // The download balance is now far above 2^50 bytes, which is 2^30 megabytes, so only the free
    // space on the disk can refuse the upload.
    account->SetPrivilege({10, 1e15, 8, 0, "", ""});
    EXPECT_EQ(outcome(answer(upload("u6", "huge.iso", {{"file_size", 1ULL << 50}}))),
              "reject:Not enough free space on the host");
    // A file the disk holds, but not with the room kept spare beside it.
    const uintmax_t available = std::filesystem::space(folder).available;
    // The subtraction below is unsigned: with less than a megabyte available it would wrap around
    // to an enormous size and test something else.
    ASSERT_GT(available, 1048576u);
    EXPECT_EQ(outcome(answer(upload("u7", "tight.iso", {{"file_size", available - 1048576}}))),
              "reject:Not enough free space on the host");
    EXPECT_EQ(link->receives.size(), 2u);  // none of them started
}

TEST_F(FileShareProtocolTest, RangesAreCheckedLikeFetches) {
    const std::string fid = id("mb.dat");
    // The bounds are json so that a case can send them as texts or as numbers, both of which peers
    // may use.
    const auto range = [&](json start, json end, const std::string& cid = "c1") {
        return json{{"session", "mediastream"}, {"type", "request"},  {"collection_id", cid},
                    {"file_id", fid},           {"seqno", "1"},       {"start_byte", start},
                    {"end_byte", end},          {"is_first_req", "1"}};
    };
    // Both bounds are inclusive, so the last byte of this file is 1048575 and an end equal to the
    // size is already one too far.
    EXPECT_EQ(outcome(answer(range("0", "1048576"))),
              "reject:Invalid range: end_byte is past the end of the file (1048576 bytes)");
    EXPECT_EQ(outcome(answer(range("5", "4"))),
              "reject:Invalid range: start_byte is after end_byte");
    EXPECT_EQ(outcome(answer(range("0", "1", "c9"))), "reject:Not a host");
    as("+4478");
    EXPECT_EQ(outcome(answer(range("0", "1"))), "reject:Permission denied");
    as("+9198765");
    link->signals.clear();
    protocol->Handle(range("0", "0"));
    // The integer division gives 1048575, the last byte of the file, so this is the largest end
    // that is accepted. As with an ack, a range that starts sends no signal.
    protocol->Handle(range(1, 4194303 / 4));
    EXPECT_TRUE(link->signals.empty());
    ASSERT_EQ(link->sends.size(), 2u);
    EXPECT_TRUE(link->sends[1].second.streaming);
    EXPECT_EQ(link->sends[1].second.start, 1u);
    // The end is passed on as the last byte itself, not one past it.
    EXPECT_EQ(link->sends[1].second.end, 4194303u / 4);
}

TEST_F(FileShareProtocolTest, OneUploadPerTargetAtATimeAndOnlyItsOwnBytesLand) {
    // Two devices of the owner upload one name into one folder: the same file id on both.
    const UploadTicket ticket{"c1", "u1", "new.jpg", folder, "+9198765", "phone-1"};
    // Four bytes in one chunk: a single OnData call with four bytes completes the upload.
    const json header = {{"type", "file"},       {"first", true},         {"fileId", "u1"},
                         {"collectionId", "c1"}, {"filename", "new.jpg"}, {"filesize", 4},
                         {"chunks", 1}};
    auto first = std::make_shared<UploadReceiver>(*ctx, ticket, "u1");
    auto second = std::make_shared<UploadReceiver>(*ctx, ticket, "u1");
    first->OnHeader(header);
    second->OnHeader(header);  // refused before a byte is written: the first writes that target
    // The refused upload delivers its bytes first. Had the refusal not held, "bbbb" could reach
    // the target before the first upload does.
    second->OnData(rtc::binary(4, std::byte{'b'}));
    first->OnData(rtc::binary(4, std::byte{'a'}));
    const std::string landed = folder + "/new.jpg";
    // The file is put in place by a worker, so its content is polled for up to five seconds
    // instead of being read once.
    for (int i = 0; i < 500 && read(landed) != "aaaa"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(landed), "aaaa");
    second.reset();
    EXPECT_EQ(read(landed), "aaaa") << "the refused upload removed nothing of the first";
    // The target is free again once the first has been handed over (its worker lets go of it
    // just after the file is in place, so a later upload may be refused once or twice).
    for (int i = 0; i < 200 && read(landed) != "cccc"; ++i) {
        // Every round needs a new receiver, since a refused one stays refused. The loop ends once
        // "cccc" has replaced "aaaa" under the same name, or after about four seconds of waiting.
        auto third = std::make_shared<UploadReceiver>(*ctx, ticket, "u1");
        third->OnHeader(header);
        third->OnData(rtc::binary(4, std::byte{'c'}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read(landed), "cccc");
    // The staging folder given to the context must end up empty, so neither the refused uploads
    // nor the finished ones leave a partial file behind.
    for (int i = 0; i < 500 && !std::filesystem::is_empty(userDir + "webrtc"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::is_empty(userDir + "webrtc"));
}
