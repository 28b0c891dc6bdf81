/*
 * Checks the key derivation and the cipher against themselves and against stored vectors. A
 * session id gives a key of 64 characters, and both directions of the cipher take that key and
 * report failure by their result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"

TEST(CryptUtil, DigestsAndRoundTrips) {
    EXPECT_EQ(CryptUtil::Sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string key = CryptUtil::SessionValidator("session-42");
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(CryptUtil::SessionValidator("session-42"), key);
    const std::string other = CryptUtil::SessionValidator("session-43");
    // Lengths on both sides of the 16-byte block, and the empty text.
    for (size_t len : {0, 1, 15, 16, 17, 1000}) {
        std::string plain(len, 'x');
        // Starts with a zero byte, so text handled as a C string would be cut.
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 7);
        std::string cipher, back;
        int n = 0;
        ASSERT_TRUE(CryptUtil::EncryptData(plain, key, cipher, n)) << len;
        // Padding always adds 1 to 16 bytes: 15 gives 16, 16 gives 32.
        EXPECT_EQ(static_cast<size_t>(n), (len / 16 + 1) * 16);
        ASSERT_TRUE(CryptUtil::DecryptData(cipher, key, back, n));
        EXPECT_EQ(back, plain);
    }
    std::string cipher, plain = "unchanged";
    int n = 0;
    ASSERT_TRUE(CryptUtil::EncryptData("secret document text", key, cipher, n));
    EXPECT_FALSE(CryptUtil::DecryptData(cipher, other, plain, n));
    // A failed decryption leaves the caller's text alone, while a failed encryption clears its
    // output.
    EXPECT_EQ(plain, "unchanged");
    EXPECT_FALSE(CryptUtil::DecryptData("short", key, plain, n));
    EXPECT_FALSE(CryptUtil::EncryptData("x", "too-short-key", cipher, n));
    EXPECT_TRUE(cipher.empty());
}

// The vectors are shared with the stand-in gateway, which must derive the same keys.
TEST(CryptUtil, MatchesSharedVectors) {
    std::ifstream in(QM_TEST_DATA_DIR "/cipher_vectors.json");
    ASSERT_TRUE(in.good());
    auto v = nlohmann::json::parse(in);
    // With an empty list the loop would pass without checking anything.
    ASSERT_FALSE(v["session_keys"].empty());
    for (const auto& e : v["session_keys"])
        EXPECT_EQ(CryptUtil::SessionValidator(e["sessionid"].get<std::string>()),
                  e["key"].get<std::string>());
    for (const auto& e : v["ciphers"]) {
        std::string cipher;
        int n = 0;
        ASSERT_TRUE(CryptUtil::EncryptData(e["plain"].get<std::string>(),
                                           e["key"].get<std::string>(), cipher, n));
        EXPECT_EQ(base64_encode(cipher), e["cipher_b64"].get<std::string>());
    }
}
