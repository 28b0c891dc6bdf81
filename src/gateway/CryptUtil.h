// The payload cipher (AES-256-CBC, PKCS#7) and the derivation of the payload key from the
// gateway's session id. Stateless; one cipher context per call.
#pragma once

#include <string>

class CryptUtil {
public:
    // Key and IV come from the key text: its first 32 characters as the key bytes, its first 16
    // as the IV.
    static bool EncryptData(const std::string& plain, const std::string& key, std::string& cipher,
                            int& length);
    static bool DecryptData(const std::string& cipher, const std::string& key, std::string& plain,
                            int& length);
    static std::string Sha256(const std::string& text);
    static std::string GenerateKeyMaterial(const std::string& text);
    static std::string SessionValidator(const std::string& sessionId);
};
