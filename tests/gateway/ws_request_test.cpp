#include <gtest/gtest.h>

#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/WSRequest.h"

TEST(WSRequest, DocumentsAndFrames) {
    WSRequest::SetSelfInfo("U", "C", "M");
    const std::string common = "<udid>U</udid><ccode>C</ccode><mobile>M</mobile>";
    struct Case {
        std::string got, want;
    } cases[] = {
        {WSRequest::Document("gethosts", {}), "<gethosts>" + common + "</gethosts>\r\n\r\n"},
        {WSRequest::Document("relay", {{"tomobile", "+1"}, {"payload", "eA=="}}),
         "<relay><tomobile>+1</tomobile><payload>eA==</payload>" + common + "</relay>\r\n\r\n"},
        {WSRequest::Document("relay", {{"tomobile", "+1"}, {"payload", "eA=="}, {"toudid", "P"}}),
         "<relay><tomobile>+1</tomobile><payload>eA==</payload><toudid>P</toudid>" + common + "</relay>\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // No key yet: nothing can be enciphered, so nothing is framed.
    WSRequest::SetWebSock(nullptr, "");
    EXPECT_EQ(WSRequest::Frame("<serverka></serverka>\r\n\r\n"), "");

    const std::string key = CryptUtil::SessionValidator("session");
    WSRequest::SetWebSock(nullptr, key);
    const std::string doc = WSRequest::Document("serverka", {});
    const std::string frame = WSRequest::Frame(doc);
    ASSERT_TRUE(StringUtil::StartsWith(frame, "<payload>"));
    ASSERT_TRUE(StringUtil::EndsWith(frame, "</payload>\r\n\r\n"));
    std::string plain;
    int n = 0;
    ASSERT_TRUE(CryptUtil::DecryptData(base64_decode(StringUtil::ExtractBetween(frame, "<payload>", "</payload>")), key, plain, n));
    EXPECT_EQ(plain, doc);
    WSRequest::SetWebSock(nullptr, "");
}
