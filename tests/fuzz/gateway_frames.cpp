// Gateway frames as they arrive on the socket: the clear lookup, Base64 and the payload cipher,
// then the XML payload. Mode 0 hands the bytes over as they are; mode 1 enciphers them first, so
// that the fuzzer reaches the payload behind a valid frame.
#include "FuzzInput.h"
#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/GatewaySession.h"
#include "gateway/XmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string key = CryptUtil::SessionValidator("fuzz-session-0123456789");
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    std::string text = in.Rest();
    if (mode & 1) {
        std::string cipher;
        int n = 0;
        if (!CryptUtil::EncryptData(text, key, cipher, n)) return 0;
        text = "<tid>1</tid><payload>" + base64_encode(cipher) + "</payload>\r\n\r\n";
    }
    for (const std::string& k : {key, std::string()}) {
        std::string payload;
        if (!GatewaySession::DecodeFrame(text, k, payload)) continue;
        XmlTree tree;
        std::string json, action;
        if (XmlParser::ParseXml2(payload, tree, json, action, 1)) {
            std::map<std::string, std::string> flat;
            XmlParser::GetXml2(tree, flat, 1);
            XmlParser::GetXml2(tree, flat, 2);
        }
    }
    std::string plain;
    int n = 0;
    CryptUtil::DecryptData(base64_decode(text), key, plain, n);
    return 0;
}
