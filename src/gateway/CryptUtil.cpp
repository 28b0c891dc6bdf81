/*
 * Encrypts and decrypts payload text and derives the key for it from a session id. EncryptData and
 * DecryptData both go through run, which sets up, feeds and finishes one cipher context.
 * SessionValidator builds on GenerateKeyMaterial, which encrypts a text under a key hashed from
 * that same text and hashes the result again.
 */
#include "gateway/CryptUtil.h"

#include <openssl/evp.h>

#include <memory>

#include "foundation/StringUtil.h"

// Shared with the gateway (build settings): the filler byte interleaved into the key material,
// the Base64 length beyond which the blocks are exchanged, and the two block lengths.
static_assert(QM_KEY_LEAD_BLOCK + QM_KEY_NEXT_BLOCK <= 88,
              "blocks must fit the 88-character Base64 text");

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL reads 32 key bytes and 16 IV bytes from a bare pointer without knowing the length, so a
// shorter text would be read past its end.
bool keyUsable(const std::string& key) {
    return key.size() >= 32;
}

bool run(bool encrypt, const std::string& in, const std::string& key, std::string& out) {
    if (!keyUsable(key)) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // The IV is the key text's first 16 characters: fixed per session by the protocol.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1)
        return false;
    // Padding adds at most one 16-byte block, so the spare 256 bytes are ample: 16 input bytes
    // encrypt to 32.
    std::string buf(in.size() + 256, '\0');
    int n1 = 0;
    int n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(buf.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1)
        return false;
    // When decrypting, wrong padding shows up here, as it usually does after a wrong key. The
    // caller's out is still untouched, because buf is moved into it last.
    if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return false;
    buf.resize(static_cast<size_t>(n1 + n2));
    out = std::move(buf);
    return true;
}

}  // namespace

// On failure the cipher text is emptied but length keeps its old value, so callers must go by the
// result. DecryptData leaves both outputs as they were.
bool CryptUtil::EncryptData(const std::string& plain, const std::string& key, std::string& cipher,
                            int& length) {
    std::string out;
    if (!run(true, plain, key, out)) {
        cipher.clear();
        return false;
    }
    cipher = std::move(out);
    length = static_cast<int>(cipher.size());
    return true;
}

bool CryptUtil::DecryptData(const std::string& cipher, const std::string& key, std::string& plain,
                            int& length) {
    std::string out;
    if (!run(false, cipher, key, out)) return false;
    plain = std::move(out);
    length = static_cast<int>(plain.size());
    return true;
}

std::string CryptUtil::Sha256(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    return StringUtil::Hex(md, len);
}

std::string CryptUtil::GenerateKeyMaterial(const std::string& text) {
    const std::string k = Sha256(StringUtil::Md5(text));
    std::string c;
    int len = 0;
    if (!EncryptData(text, k, c, len)) return "";
    std::string interleaved;
    interleaved.reserve(c.size() * 2);
    for (char ch : c) {
        interleaved.push_back(ch);
        interleaved.push_back(static_cast<char>(QM_KEY_FILLER));
    }
    return Sha256(StringUtil::Md5(interleaved));
}

std::string CryptUtil::SessionValidator(const std::string& sessionId) {
    const std::string m = GenerateKeyMaterial(sessionId);
    std::string b = base64_encode(m);
    // With block lengths of 2 and 3, for example, "ABCDEFG" would become "CDEAB": the text after
    // the two blocks is dropped.
    if (b.size() > static_cast<size_t>(QM_KEY_MIN_LENGTH)) {
        // Keep the leading two blocks and put the short first block behind the second.
        b = b.substr(QM_KEY_LEAD_BLOCK, QM_KEY_NEXT_BLOCK) + b.substr(0, QM_KEY_LEAD_BLOCK);
    }
    return Sha256(StringUtil::Md5(b));
}
