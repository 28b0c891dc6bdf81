#include "gateway/XmlParser.h"

#include <tinyxml2.h>

#include <cstdint>
#include <set>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"

namespace {

constexpr const char* kTag = "XmlParser::";

void dropTwo(std::string& s) {
    s.resize(s.size() >= 2 ? s.size() - 2 : 0);
}

// The root counts as 0, so 33 elements nested in a chain still pass the limit of 32. Past the
// limit the remaining siblings are skipped, so the result is then no exact depth.
int depthOf(const tinyxml2::XMLElement* e, int depth) {
    int deepest = depth;
    for (auto* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        deepest = std::max(deepest, depthOf(c, depth + 1));
        if (deepest > XmlParser::kMaxDepth) break;
    }
    return deepest;
}

// Appends element as a JSON object and its children to tree. An r with two m branches, whose a is
// 1 and 2, becomes "r": {"ms": [{"a":"1"},{"a":"2"}]} apart from spacing, and tree gets m0 and m1.
void convert(const tinyxml2::XMLElement* element, const char* name, bool withName, int forceArray,
             std::string& json, XmlTree& tree, int level) {
    if (withName) {
        json.push_back('"');
        XmlParser::AppendJsonEscaped(json, name);
        json += "\":";
    }
    json += " {  ";
    // Repeats are collected before any child is written, because the first child decides on a list
    // and that depends on the later ones.
    std::set<std::string> seen;
    std::set<std::string> repeated;
    for (auto* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
        if (!seen.insert(c->Name()).second) repeated.insert(c->Name());

    bool arrayOpen = false;
    int i = 0;
    for (auto* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement(), ++i) {
        const std::string childName = c->Name();
        if (c->FirstChildElement() != nullptr) {
            // Only a branch in first place can open a list. While it is open, later branches go in
            // without their name, even if it differs.
            if (i == 0 && (forceArray != 0 || repeated.count(childName))) {
                json.push_back('"');
                XmlParser::AppendJsonEscaped(json, childName.c_str());
                json += "s\":  [";
                arrayOpen = true;
            }
            auto node = std::make_shared<XmlBaseMsg>();
            node->level = level + 1;
            node->isBranch = 1;
            convert(c, childName.c_str(), !arrayOpen, forceArray, json, node->children, level + 1);
            dropTwo(json);
            json += ", ";
            // The index counts all child elements, whatever their name, and keeps repeated
            // branches apart. Text children use the bare name, so the last of several wins.
            tree[childName + std::to_string(i)] = node;
        } else {
            if (arrayOpen) {
                // The list holds the branches only: a text member after them closes it, so the
                // member lands in the object and the text stays JSON.
                dropTwo(json);
                json += "], ";
                arrayOpen = false;
            }
            const char* text = c->GetText();
            json.push_back('"');
            XmlParser::AppendJsonEscaped(json, childName.c_str());
            json += "\":\"";
            XmlParser::AppendJsonEscaped(json, text ? text : "");
            json += "\", ";
            auto node = std::make_shared<XmlBaseMsg>();
            node->level = level + 1;
            node->value = text ? text : "";
            tree[childName] = node;
        }
    }
    dropTwo(json);
    if (arrayOpen) json += "]  ";
    json += "}, ";
}

}  // namespace

void XmlParser::AppendJsonEscaped(std::string& out, const char* text) {
    const std::string_view s(text);
    for (size_t at = 0; at < s.size();) {
        const auto c = static_cast<unsigned char>(s[at]);
        if (c >= 0x80) {
            // JSON text is UTF-8: a byte that starts no valid sequence becomes U+FFFD.
            uint32_t cp = 0;
            const size_t n = StringUtil::Utf8Char(s, at, cp);
            if (n == 0) {
                out += "\\ufffd";
                ++at;
            } else {
                out.append(s.substr(at, n));
                at += n;
            }
            continue;
        }
        ++at;
        if (c >= 0x20 && c != '"' && c != '\\')
            out.push_back(static_cast<char>(c));
        else
            StringUtil::AppendJsonEscape(out, c);
    }
}

bool XmlParser::ParseXml2(const std::string& xml, XmlTree& tree, std::string& jsonText,
                          std::string& action, int forceArray, Error* error) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) {
        Log::Warning(kTag, "ParseXml err1 [%s]", xml);
        // The error's name and line only: the text around it may hold a secret.
        return SetError(
            error, "parse XML", "", 0,
            std::string(doc.ErrorName()) + " at line " + std::to_string(doc.ErrorLineNum()));
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr) {
        Log::Warning(kTag, "ParseXml err2 [%s]", xml);
        return SetError(error, "parse XML", "", 0, "no root element");
    }
    if (depthOf(root, 0) > kMaxDepth) {
        Log::Warning(kTag, "ParseXml err1 [%s]", "document nested too deeply");
        return SetError(error, "parse XML", "", 0,
                        "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    action = root->Name();
    std::string json = "{  ";
    convert(root, root->Name(), true, forceArray, json, tree, 0);
    dropTwo(json);
    json += "}";
    StringUtil::FindAndReplace(json, "{  ", "{");
    StringUtil::FindAndReplace(json, "  {", "{");
    StringUtil::FindAndReplace(json, "}  ", "}");
    StringUtil::FindAndReplace(json, "  }", "}");
    jsonText += json;
    Log::Debug(kTag, "ParseXml final outJson[%s]", jsonText);
    return true;
}

// The root's children are level 1. A branch at the wanted level yields an empty value and is not
// entered; when branches share a key, the one visited last wins.
void XmlParser::GetXml2(const XmlTree& tree, std::map<std::string, std::string>& flat, int level) {
    for (const auto& [key, node] : tree) {
        if (!node) continue;
        if (node->level == level)
            flat[key] = node->value;
        else if (node->isBranch)
            GetXml2(node->children, flat, level);
    }
}
