// Converts one gateway payload document into a tree of nodes (flattened per depth by GetXml2)
// and a JSON text.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "foundation/Error.h"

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
    // Deeper documents are refused: nothing the gateway sends nests this far, and the
    // conversion recurses once per level.
    static constexpr int kMaxDepth = 32;

    // Converts xml; false, with error, for text that is not XML, has no root element or nests
    // deeper than kMaxDepth.
    static bool ParseXml2(const std::string& xml, XmlTree& tree, std::string& jsonText,
                          std::string& action, int forceArray = 1, Error* error = nullptr);
    static void GetXml2(const XmlTree& tree, std::map<std::string, std::string>& flat, int level);

    // Appends text as the inside of a JSON string: quotes, backslashes and control characters
    // escaped, every other byte as it is.
    static void AppendJsonEscaped(std::string& out, const char* text);
};
