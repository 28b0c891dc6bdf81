// The XML payload conversion: whatever the document, a successful conversion gives JSON text that
// parses.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "gateway/XmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // The lowest bit of the first byte picks the array mode, so one corpus reaches both.
    const int forceArray = in.Byte() & 1;
    const std::string xml = in.Rest();
    XmlTree tree;
    std::string json, action;
    // Refusing a document is a valid outcome and ends the run quietly.
    if (!XmlParser::ParseXml2(xml, tree, json, action, forceArray)) return 0;
    if (nlohmann::json::parse(json, nullptr, false).is_discarded()) {
        std::fprintf(stderr, "conversion gave text that is not JSON:\n%s\n", json.c_str());
        std::abort();
    }
    std::map<std::string, std::string> flat;
    // The flattening results go unchecked: an accepted tree only has to survive levels 1 to 3.
    for (int level = 1; level <= 3; ++level) XmlParser::GetXml2(tree, flat, level);
    return 0;
}
