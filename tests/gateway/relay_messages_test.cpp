// The relay's messages: the parser's reading rule and the exact text of everything the node
// relays (each with a fresh "req_id", compared without it).
#include <gtest/gtest.h>

#include "gateway/RelayMessages.h"
#include "store/JsonUtil.h"

using nlohmann::json;

namespace {
// The message as relayed, its req_id checked and taken out.
std::string Text(json msg) {
    // A fresh id differs from run to run, so it can have no place in a fixed expected text. Here
    // it must be a non-empty text; get throws for any other kind, which fails the test.
    if (msg.contains("req_id")) {
        EXPECT_FALSE(msg["req_id"].get<std::string>().empty());
        msg.erase("req_id");
    }
    // nlohmann::json keeps object members sorted by key, which is why the expected texts below
    // list theirs alphabetically, whatever order the relay code sets them in.
    return JsonUtil::Compact(msg);
}
}  // namespace

TEST(RelayMessages, ParseReadsTextsOnlyAndNestedFields) {
    relay::Message m;
    // A top-level value that is no object, here an array and then a bare text, is refused through
    // the return value.
    EXPECT_FALSE(relay::Parse(json::array({1}), m));
    EXPECT_FALSE(relay::Parse("offer", m));
    ASSERT_TRUE(
        relay::Parse(json::parse(R"({"session":"peer_connection","type":"offer","from_user":"+441",
        "from_udid":"phone","to_udid":"node","collection_id":"c1","gid":"g1","sp_offer_key":"k",
        "response":"accept","data":{"type":"offer","sdp":"v=0"},"candidate":{"candidate":"candidate:1"},
        "prev_user":"+1","current_user":"+2","rows":["c1"]})"),
                     m));
    EXPECT_EQ(m.session, "peer_connection");
    EXPECT_EQ(m.type, "offer");
    // Fields are joined with spaces so that one comparison also shows two values that were
    // swapped.
    EXPECT_EQ(m.fromUser + " " + m.fromUdid + " " + m.toUdid, "+441 phone node");
    EXPECT_EQ(m.collectionId + " " + m.gid + " " + m.offerKey + " " + m.response, "c1 g1 k accept");
    // The SDP is read from inside "data" and the candidate from inside the "candidate" object, one
    // level below the other fields.
    EXPECT_EQ(m.sdp, "v=0");
    EXPECT_EQ(m.candidate, "candidate:1");
    EXPECT_EQ(m.prevUser + " " + m.currentUser, "+1 +2");
    // The rows stay JSON instead of becoming text, so their array comes back as it was.
    EXPECT_EQ(m.rows, json::array({"c1"}));

    // Other kinds read as empty: a number, an object, a candidate given as a bare text, an SDP
    // outside "data".
    ASSERT_TRUE(
        relay::Parse(json::parse(R"({"session":5,"from_user":{"a":1},"gid":["g"],"data":{"sdp":5},
        "candidate":"candidate:1","sdp":"v=0"})"),
                     m));
    // The same m is parsed into twice, so these empty fields also prove that Parse clears what the
    // earlier message left, such as session "peer_connection" and the rows.
    EXPECT_EQ(m.session + m.fromUser + m.gid + m.sdp + m.candidate, "");
    EXPECT_TRUE(m.rows.is_null());
}

TEST(RelayMessages, WhatTheNodeRelays) {
    relay::Message offer;
    relay::Parse({{"session", "init_peer_connection"},
                  {"collection_id", "c1"},
                  {"from_udid", "phone"},
                  {"sp_offer_key", "k7"},
                  {"gid", "g1"}},
                 offer);
    // A copy without gid and offer key shows that the replies leave such members out instead of
    // sending them empty.
    relay::Message bare = offer;
    bare.session = "peer_connection";
    bare.gid.clear();
    bare.offerKey.clear();
    struct Case {
        json msg;
        const char* text;
    };
    // Replies turn the direction round: the offer's from_udid "phone" becomes to_udid, and the
    // node's own id becomes from_udid, while the session is copied from the request. A description
    // that is an offer carries no address even though "phone" is passed. A candidate loses its
    // leading "a=", gains " ufrag u1" when a ufrag is given, and has the index and mid members
    // when the flag is true. An empty receiver is left out of the home server message, but empty
    // rows stay as [].
    const Case cases[] = {
        {relay::Admitted(offer, "node-7", "+9198765"),
         R"({"collection_id":"c1","from_mobile":"+9198765","from_udid":"node-7","gid":"g1","response":"accept",)"
         R"("session":"init_peer_connection","sp_offer_key":"k7","to_udid":"phone","type":"answer"})"},
        {relay::Admitted(bare, "node-7", "+9198765"),
         R"({"collection_id":"c1","from_mobile":"+9198765","from_udid":"node-7","response":"accept",)"
         R"("session":"peer_connection","to_udid":"phone","type":"answer"})"},
        {relay::Refused(offer, "node-7", relay::reason::kNotHost),
         R"({"collection_id":"c1","from_udid":"node-7","gid":"g1","reason":"Not a host","response":"reject",)"
         R"("session":"init_peer_connection","to_udid":"phone","type":"answer"})"},
        {relay::Refused(bare, "node-7", relay::reason::kBusy),
         R"({"collection_id":"c1","from_udid":"node-7","reason":"Busy, try again later","response":"reject",)"
         R"("session":"peer_connection","to_udid":"phone","type":"answer"})"},
        {relay::Description(false, "c1", "v=0\r\n", "phone"),
         R"({"collection_id":"c1","data":{"sdp":"v=0\r\n","type":"answer"},"response":"accept",)"
         R"("session":"peer_connection","to_udid":"phone","toudid":"phone","type":"answer"})"},
        {relay::Description(true, "c1", "v=0", "phone"),
         R"({"collection_id":"c1","data":{"sdp":"v=0","type":"offer"},"session":"peer_connection","type":"offer"})"},
        {relay::Candidate("a=candidate:1 1 UDP 2122 192.0.2.1 5000 typ host", "u1", true, "0",
                          "phone"),
         R"({"candidate":{"candidate":"candidate:1 1 UDP 2122 192.0.2.1 5000 typ host ufrag u1","sdpMLineIndex":0,)"
         R"("sdpMid":"0"},"session":"peer_connection","to_udid":"phone","type":"candidate"})"},
        {relay::Candidate("candidate:2 1 UDP 1 192.0.2.1 5001 typ host", "", false, "0", "phone"),
         R"({"candidate":{"candidate":"candidate:2 1 UDP 1 192.0.2.1 5001 typ host"},"session":"peer_connection",)"
         R"("to_udid":"phone","type":"candidate"})"},
        {relay::HomeServerInfo("answer", "node-7", "phone", json::array({"c1"}), "sys"),
         R"({"from_udid":"node-7","rows":["c1"],"session":"homeserver_info","system_id":"sys","to_udid":"phone",)"
         R"("type":"answer"})"},
        {relay::HomeServerInfo("offer", "node-7", "", json::array(), "sys"),
         R"({"from_udid":"node-7","rows":[],"session":"homeserver_info","system_id":"sys","type":"offer"})"},
    };
    // Text takes its argument by value, so erasing the id leaves the table as it was.
    for (const auto& c : cases) EXPECT_EQ(Text(c.msg), c.text);
}
