/*
 * Feeds service messages to a MessageHandler as they arrive, JSON in Base64 inside an envelope,
 * and checks which delegate callbacks follow. The fixture wires the handler to a recorder that
 * turns each callback into one line of text, so a test compares arguments and order in one step.
 * Tasks for the main queue run at once on the calling thread, which lets a test read the calls as
 * soon as the handler returns. The handler keeps its state from one message to the next within a
 * test, and some results depend on that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/StringUtil.h"
#include "frontend/MessageHandler.h"

using nlohmann::json;

namespace {
// The first word of a line names the callback and the bars divide its arguments. The wanted texts
// in the tests are written in this form, so a change here has to be made there too.
struct Recorder : MessageHandlerDelegate {
    std::vector<std::string> calls;
    void onUpdateStatus(const std::string& message, int type, const std::string& status) override {
        calls.push_back("status|" + message + "|" + std::to_string(type) + "|" + status);
    }
    void onUpdateProgress(const std::string& user, const std::string& message, int type) override {
        calls.push_back("progress|" + user + "|" + message + "|" + std::to_string(type));
    }
    void onTerminateAplication(ExitReason reason) override {
        calls.push_back("exit|" + std::to_string(static_cast<int>(reason)));
    }
    void onDNDStatus(const std::string& status) override { calls.push_back("dnd|" + status); }
};

std::string envelope(const json& m) {
    return "<servicemsg>" + base64_encode(m.dump()) + "</servicemsg>";
}
// Builds the line the recorder writes for an exit, so that the tables name the reason and not its
// number.
std::string exit(ExitReason r) {
    return "exit|" + std::to_string(static_cast<int>(r));
}
}  // namespace

class MessageHandlerTest : public ::testing::Test {
protected:
    // The order matters in one respect: delay, queue and delegate are all set before the first
    // message, so nothing waits for a timer or another thread.
    void SetUp() override {
        recorder = std::make_shared<Recorder>();
        auto& h = handler;
        h.SetExitDelayMs(0);
        h.setMainQueue([](std::function<void()> task) { task(); });
        h.setDelegate(recorder);
    }

    // Returns only the calls of this one message, since the record is emptied first. The handler
    // itself is not reset.
    std::vector<std::string> send(const json& m) {
        recorder->calls.clear();
        handler.msgReceived(envelope(m));
        return recorder->calls;
    }
    MessageHandler handler;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(MessageHandlerTest, ClientInfoTexts) {
    using V = std::vector<std::string>;
    // The order of the calls is part of the result: a rejection reports its status before the
    // exit, a gateway exit after it. An unknown subtype is still reported, with an empty text.
    // Another type, or a type or subtype sent as text and not as a number, gives no call.
    struct Case {
        json msg;
        V calls;
    } cases[] = {
        {{{"type", 1}, {"subtype", 2}, {"status", "pending"}},
         V{"status|Please authorize from registered mobile|2|pending"}},
        {{{"type", 1},
          {"subtype", 2},
          {"status", "failure"},
          {"message", base64_encode("Unknown home server")}},
         V{"status|Unknown home server|2|failure"}},  // registered again later: no exit
        {{{"type", 1}, {"subtype", 4}, {"status", "success"}},
         V{"status|Node authorized successfully!|4|success"}},
        {{{"type", 1}, {"subtype", 5}, {"status", "x"}},
         V{"status|Node rejected from client! Exiting Node|5|x", exit(ExitReason::Rejected)}},
        {{{"type", 1}, {"subtype", 6}, {"status", "x"}},
         V{"status|Node deleted from client!! Exiting Node|6|x", exit(ExitReason::Deleted)}},
        {{{"type", 1}, {"subtype", 8}, {"status", "x"}},
         V{"status|Delete account raised by client!, Exiting Node|8|x",
           exit(ExitReason::AccountDeleted)}},
        {{{"type", 1}, {"subtype", 22}, {"status", "dnd-on"}},
         V{"dnd|dnd-on", "status||22|dnd-on"}},
        {{{"type", 1}, {"subtype", 32}, {"status", ""}, {"message", "certificate has expired"}},
         V{"status|Cannot verify the gateway's certificate (certificate has expired)|32|"}},
        {{{"type", 1}, {"subtype", 21}, {"version", "v"}}, V{"status||21|"}},
        {{{"type", 1}, {"subtype", 26}, {"status", ""}},
         V{exit(ExitReason::GatewayExit), "status||26|"}},
        {{{"type", 1}, {"subtype", 31}, {"status", ""}, {"message", "/h/host.json"}},
         V{"status|The host registry /h/host.json is empty or not valid JSON: it is left as it is, "
           "and this node "
           "hosts no collection until it is mended|31|"}},
        {{{"type", 1}, {"subtype", 99}, {"status", "?"}}, V{"status||99|?"}},
        {{{"type", 7}, {"subtype", 2}}, V{}},
        {{{"type", "1"}, {"subtype", 2}}, V{}},
        {{{"type", 1}, {"subtype", "2"}}, V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.msg), c.calls) << c.msg.dump();
    // The next two messages do not go through send, so the record is emptied by hand.
    recorder->calls.clear();
    handler.msgReceived("<servicemsg>bm90IGpzb24=</servicemsg>");
    handler.msgReceived("no envelope");
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(MessageHandlerTest, OnlineStateRepeatsOnlyAfterALoss) {
    const json status42 = {{"type", 1}, {"subtype", 42}, {"status", "registered"}};
    // The text comes with the first report only. The second still reaches the delegate, but with
    // an empty text, so the state is passed on without repeating the announcement.
    EXPECT_EQ(send(status42), std::vector<std::string>{"status|You are Online!!|42|registered"});
    EXPECT_EQ(send(status42), std::vector<std::string>{"status||42|registered"});
    // Subtype 24 counts as the loss, after which the same report carries its text again.
    send({{"type", 1}, {"subtype", 24}, {"status", ""}});
    EXPECT_EQ(handler.Status(), 2);
    EXPECT_EQ(send(status42), std::vector<std::string>{"status|You are Online!!|42|registered"});
}

TEST_F(MessageHandlerTest, ProgressLines) {
    auto line = [&](const json& m) {
        auto calls = send(m);
        // EXPECT, because an ASSERT cannot be used in a lambda that returns a value; the next line
        // therefore allows for an empty list.
        EXPECT_EQ(calls.size(), 1u);
        std::string text = calls.empty() ? "" : calls[0];
        // "progress|user|<time>: <line>|type": drop the 23-character time stamp.
        std::string user = StringUtil::ExtractBetween(text, "progress|", "|");
        // "progress|" is 9 characters long, so the search from there finds the bar after the user.
        // For the user +44 that bar is at 12 and the time stamp starts at 13.
        size_t start = text.find('|', 9) + 1;
        return user + "|" + text.substr(start + 23);
    };
    EXPECT_EQ(line({{"type", 2}, {"subtype", 1}, {"status", "failure"}}),
              "|: Failed to connect to Gateway|1");
    EXPECT_EQ(line({{"type", 2},
                    {"subtype", 1},
                    {"status", "success"},
                    {"ip", "10.0.0.1"},
                    {"port", 7444}}),
              "|: Connected to Gateway: 10.0.0.1:7444|1");
    // The port may come as text, as here, or as a number, as above.
    EXPECT_EQ(line({{"type", 2}, {"subtype", 3}, {"ip", "turn"}, {"port", "3478"}}),
              "|: Received TurnDetails: turn:3478|3");
    EXPECT_EQ(line({{"type", 2},
                    {"subtype", 28},
                    {"remote", "+44"},
                    {"size", "2 MB"},
                    {"fname", "a.jpg"}}),
              "+44|: Sending File [a.jpg], size: [2 MB]|28");
    // A subtype with no wording of its own still gives a progress call, with an empty line and no
    // user.
    EXPECT_EQ(line({{"type", 2}, {"subtype", 50}}), "|: |50");
}
