// Converts one gateway payload document into a tree of nodes (flattened per depth by GetXml2)
// and a JSON text.
#pragma once

#include <map>
#include <memory>
#include <string>

// One element of a parsed document.
class XmlBaseMsg {
public:
    int level = 0;
    int isBranch = 0;
    std::string value;
    std::map<std::string, std::shared_ptr<XmlBaseMsg>> children;
};

using XmlTree = std::map<std::string, std::shared_ptr<XmlBaseMsg>>;

class XmlParser {
public:
    static constexpr int kOk = 200;
    static constexpr int kParseError = -101;
    static constexpr int kNoRoot = -102;

    // Deeper documents are refused: nothing the gateway sends nests this far, and the
    // conversion recurses once per level.
    static constexpr int kMaxDepth = 32;

    static int ParseXml2(const std::string& xml, XmlTree& tree, std::string& jsonText, std::string& action,
                         int forceArray = 1);
    static void GetXml2(const XmlTree& tree, std::map<std::string, std::string>& flat, int level);

    // Appends text as the inside of a JSON string: quotes, backslashes and control characters
    // escaped, every other byte as it is.
    static void AppendJsonEscaped(std::string& out, const char* text);
};
