/*
 * Checks the text of the requests made for the gateway and the enciphered frame put around them. A
 * recording sender takes the place of the connection, so a request goes from GatewayRequests
 * straight into a list that the test compares. The frame is checked by a round trip: the document
 * is framed with a session key, then taken out, decoded and decrypted with that same key.
 */
#include <gtest/gtest.h>

#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/GatewayRequests.h"
#include "gateway/GatewaySender.h"
#include "store/Account.h"

namespace {
struct Capture : GatewaySender {
    std::vector<std::pair<std::string, std::string>> sent;
    // Returning true reports every send as successful, and the list keeps the order of the calls.
    bool SendDocument(const std::string& action, const std::string& document) override {
        sent.emplace_back(action, document);
        return true;
    }
};
}  // namespace

TEST(GatewayRequests, DocumentsAndFrames) {
    Account account("C", "M");
    account.SetUdid("U");
    Capture capture;
    GatewayRequests requests(capture, account);
    // These account fields close each document compared here, after the request's own fields,
    // which keep the order they were given in.
    const std::string common = "<udid>U</udid><ccode>C</ccode><mobile>M</mobile>";
    struct Case {
        std::string got, want;
    } cases[] = {
        {requests.Document("gethosts", {}), "<gethosts>" + common + "</gethosts>\r\n\r\n"},
        {requests.Document("relay", {{"tomobile", "+1"}, {"payload", "eA=="}}),
         "<relay><tomobile>+1</tomobile><payload>eA==</payload>" + common + "</relay>\r\n\r\n"},
        {requests.Document("relay", {{"tomobile", "+1"}, {"payload", "eA=="}, {"toudid", "P"}}),
         "<relay><tomobile>+1</tomobile><payload>eA==</payload><toudid>P</toudid>" + common +
             "</relay>\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    requests.SendDndHomeServer(true);
    requests.SendRelay("", "+1", "x");
    ASSERT_EQ(capture.sent.size(), 2u);
    EXPECT_EQ(capture.sent[0].second, "<dndhomeserver><hsudid>U</hsudid><action>on</action>" +
                                          common + "</dndhomeserver>\r\n\r\n");
    EXPECT_EQ(capture.sent[1].first, "relay");

    // No key yet: nothing can be enciphered, so nothing is framed.
    EXPECT_EQ(GatewayRequests::Frame("<serverka></serverka>\r\n\r\n", ""), "");

    const std::string key = CryptUtil::SessionValidator("session");
    const std::string doc = requests.Document("serverka", {});
    const std::string frame = GatewayRequests::Frame(doc, key);
    ASSERT_TRUE(StringUtil::StartsWith(frame, "<payload>"));
    ASSERT_TRUE(StringUtil::EndsWith(frame, "</payload>\r\n\r\n"));
    std::string plain;
    int n = 0;
    // The decrypted text must equal the whole document, its closing blank line included, since the
    // frame's own blank line lies outside the payload.
    ASSERT_TRUE(CryptUtil::DecryptData(
        base64_decode(StringUtil::ExtractBetween(frame, "<payload>", "</payload>")), key, plain,
        n));
    EXPECT_EQ(plain, doc);
}
