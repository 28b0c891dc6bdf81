/*
 * Checks how XML from the gateway becomes a tree, a JSON text and an action name, and how bad
 * input is refused. Each test parses through one helper that gathers every result of a single
 * call. The JSON text is compared as written or parsed again by nlohmann::json, while the tree is
 * read directly and through the flattening by level.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/XmlParser.h"

namespace {
struct Parsed {
    bool ok;
    Error error;
    XmlTree tree;
    std::string json, action;
};
Parsed parse(const std::string& xml) {
    Parsed p;
    // The 1 is the level given to the root's children, so an element inside one of those has level
    // 2, as the tree test checks.
    p.ok = XmlParser::ParseXml2(xml, p.tree, p.json, p.action, 1, &p.error);
    return p;
}
}  // namespace

TEST(XmlParser, JsonTextTable) {
    struct Case {
        const char* xml;
        const char* action;
        const char* json;
    } cases[] = {
        {"<serverka></serverka>", "serverka", R"({"serverka": {}})"},
        {"<login><status>success</status><hs><name>x</name></hs></login>", "login",
         R"({"login": {"status":"success", "hs": {"name":"x"}}})"},
        {"<notify><addcontactstogroup><groupid>g1</groupid><participants><partys>p</partys></"
         "participants>"
         "</addcontactstogroup></notify>",
         "notify",
         R"({"notify": {"addcontactstogroups":  [ {"groupid":"g1", "participants": {"partys":"p"}}]}})"},
        {"<a><status></status><other/></a>", "a", R"({"a": {"status":"", "other":""}})"},
        {"<a><k>1</k><k>2</k></a>", "a", R"({"a": {"k":"1", "k":"2"}})"},
        {"<a><v>say \"hi\" \\ now&#10;</v></a>", "a", R"({"a": {"v":"say \"hi\" \\ now\n"}})"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.xml);
        ASSERT_TRUE(p.ok) << c.xml << ": " << p.error.message();
        // The action is the name of the root element.
        EXPECT_EQ(p.action, c.action);
        // The comparison is by exact text, so spacing counts, and a repeated text element such as
        // k stays in the JSON twice, although the tree keeps one.
        EXPECT_EQ(p.json, c.json) << c.xml;
    }
    // Text members after a list of branches stay outside the list.
    EXPECT_EQ(parse("<r><hs><n>a</n></hs><hs><n>b</n></hs><k>1</k><k>2</k></r>").json,
              R"({"r": {"hss":  [ {"n":"a"},{"n":"b"}], "k":"1", "k":"2"}})");
    // Whatever the mix of branches and text, the text parses as JSON.
    for (const char* xml :
         {"<r><hs><n>a</n></hs><k>1</k><hs><n>b</n></hs><k>2</k></r>",
          "<r><a><n>1</n></a><b>t</b><c><n>2</n></c><c><n>3</n></c></r>",
          "<r><a><n>1</n></a><a/><a><n>2</n></a></r>",
          "<r><a><b><c>1</c></b><d>2</d></a><e>3</e></r>", "<r><p>L\xecRtcA==</p></r>",
          "<r><\xff\xfe><n>1</n></\xff\xfe><x\xc3>\xed\xa0\x80</x\xc3></r>"})
        EXPECT_FALSE(nlohmann::json::parse(parse(xml).json, nullptr, false).is_discarded())
            << xml << " -> " << parse(xml).json;
    // Bytes that are no UTF-8 become U+FFFD: JSON text is UTF-8.
    EXPECT_EQ(nlohmann::json::parse(parse("<r><p>L\xecR \xc3\xa9</p></r>").json)["r"]["p"],
              "L\xef\xbf\xbdR \xc3\xa9");
    // Quotes and backslashes are escaped, so the text always parses.
    auto j = nlohmann::json::parse(parse("<a><v>q\"b\\</v></a>").json);
    // The value comes back as it stood in the XML, so escaping and JSON parsing cancel out.
    EXPECT_EQ(j["a"]["v"], "q\"b\\");
}

TEST(XmlParser, TreeKeysLevelsAndFlattening) {
    Parsed empty = parse("<serverka></serverka>");
    // The root itself is no entry of the tree, so a root without children parses well and leaves
    // the tree empty.
    EXPECT_TRUE(empty.tree.empty());

    Parsed p = parse("<r><hs><n>a</n></hs><hs><n>b</n></hs><k>1</k><k>2</k></r>");
    ASSERT_TRUE(p.ok) << p.error.message();
    ASSERT_TRUE(p.tree.count("hs0") && p.tree.count("hs1"));  // positions keep both branches
    // A text element is keyed by its plain name, without the position that a branch's key gets.
    EXPECT_EQ(p.tree["hs1"]->children["n"]->value, "b");
    EXPECT_EQ(p.tree["hs1"]->children["n"]->level, 2);
    EXPECT_EQ(p.tree["k"]->value, "2");  // a later text element replaces the earlier

    Parsed n = parse(
        "<notify><addcontactstogroup><groupid>g1</groupid><participants><partys>p</partys>"
        "</participants></addcontactstogroup></notify>");
    std::map<std::string, std::string> l1, l2;
    // Flattening picks the elements of one level, whichever branch they are in. A branch appears
    // with an empty value and its position in the key: participants follows groupid, which has
    // position 0, and so becomes participants1.
    XmlParser::GetXml2(n.tree, l1, 1);
    XmlParser::GetXml2(n.tree, l2, 2);
    EXPECT_EQ(l1, (std::map<std::string, std::string>{{"addcontactstogroup0", ""}}));
    EXPECT_EQ(l2, (std::map<std::string, std::string>{{"groupid", "g1"}, {"participants1", ""}}));
}

TEST(XmlParser, BadInputFailsAndSaysWhy) {
    // The 2000 levels are properly closed, so depth is the one reason to refuse this text.
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "<a>";
    deep += "x";
    for (int i = 0; i < 2000; ++i) deep += "</a>";
    // Besides the deep text there are a stray opening bracket, a tag closed by the wrong name, an
    // empty text and a run of brackets.
    for (const std::string& xml : {std::string("not xml at all <"), std::string("<a><b></a>"),
                                   std::string(), std::string(40, '<'), deep}) {
        Parsed p = parse(xml);
        EXPECT_FALSE(p.ok) << xml.substr(0, 40);  // the deep one refused, not a stack overflow
        // The what part is the same for every failure; the detail tells the cause, and no partial
        // JSON is left behind.
        EXPECT_EQ(p.error.what, "parse XML");
        EXPECT_FALSE(p.error.detail.empty());
        EXPECT_TRUE(p.json.empty());
    }
}
