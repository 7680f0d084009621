// JSON access functions: typed getters, containers, escaping, splicing.
#include "common/Json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/CaseNames.h"

using namespace tov_shared;

namespace {

// Owns one parsed or built root for a scope, so the nodes are deleted even when an ASSERT leaves
// the test early. Copying is off because two owners would delete the same node twice. A node added
// to another tree belongs to that tree and must not get a Tree of its own.
struct Tree {
    explicit Tree(JsonNode* n) : node(n) {}
    ~Tree() { Json::deleteTree(node); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    JsonNode* node;
};

// "id" and "ID" differ by case alone: a lookup of "Id" fits both, and the row for it expects the
// earlier one, "first".
const char kRecord[] =
    "{\"n\":7,\"two\":2,\"neg\":-1,\"d\":2.0,\"t\":true,\"f\":false,\"z\":null,"
    "\"s\":\"5\",\"st\":\"true\",\"e\":\"\",\"a\":[1],\"o\":{\"x\":1},\"id\":\"first\",\"ID\":\"second\"}";

// One member name and what each typed getter must answer for it. The test passes true, 99, 9.5 and
// "<default>" as defaults, values that stand apart from what a mismatched type gives.
struct GetterCase {
    const char* name;
    bool asBool;
    int64_t asInt;
    double asDouble;
    const char* asString;  // "<default>" when the default comes back
};

// An absent name gives the default from all four getters. A member of the wrong type does so from
// getString alone; the others answer false or 0, so "s", holding "5", reads as 0 and not as 5 or
// 99. The number 2.0 counts as a double only: getInt gives 0 and getBool false, while the integer
// 2 is true.
const GetterCase kGetterCases[] = {
    {"missing", true, 99, 9.5, "<default>"},
    {"n", true, 7, 7.0, "<default>"},
    {"two", true, 2, 2.0, "<default>"},
    {"d", false, 0, 2.0, "<default>"},
    {"T", true, 1, 1.0, "<default>"},
    {"f", false, 0, 0.0, "<default>"},
    {"z", false, 0, 0.0, "<default>"},
    {"s", false, 0, 0.0, "5"},
    {"st", false, 0, 0.0, "true"},
    {"e", false, 0, 0.0, ""},
    {"a", false, 0, 0.0, "<default>"},
    {"o", false, 0, 0.0, "<default>"},
    {"Id", false, 0, 0.0, "first"},
};

class GetterTable : public ::testing::TestWithParam<GetterCase> {};

TEST_P(GetterTable, ReadsByTypeWithDefaults) {
    const GetterCase& c = GetParam();
    Tree t(Json::parse(kRecord));
    // Must stop the case here: getInt and getString answer a null node with their default, so a
    // failed parse would look like a missing member.
    ASSERT_NE(t.node, nullptr);
    EXPECT_EQ(Json::getBool(t.node, c.name, true), c.asBool) << c.name;
    EXPECT_EQ(Json::getInt(t.node, c.name, 99), c.asInt) << c.name;
    EXPECT_EQ(Json::getDouble(t.node, c.name, 9.5), c.asDouble) << c.name;
    EXPECT_EQ(Json::getString(t.node, c.name, "<default>"), c.asString) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Json, GetterTable, ::testing::ValuesIn(kGetterCases), testing_support::NameMember());

TEST(JsonGetters, NullNodeUnsignedAndBuiltTrue) {
    EXPECT_EQ(Json::getInt(nullptr, "a", 3), 3);
    EXPECT_EQ(Json::getString(nullptr, "a", "d"), "d");
    EXPECT_EQ(Json::getItem(nullptr, "a"), nullptr);

    Tree t(Json::parse("{\"neg\":-1,\"big\":18446744073709551615,\"u\":12345678901234567890}"));
    // -1 wraps to 2^64 - 1, the same value that "big" spells out.
    EXPECT_EQ(Json::getUInt64(t.node, "neg", 0), UINT64_MAX);
    EXPECT_EQ(Json::getUInt64(t.node, "big", 0), UINT64_MAX);
    // This value lies above INT64_MAX, and doubles of this size are 2048 apart, so a detour
    // through either type would change it.
    EXPECT_EQ(Json::getUInt64(t.node, "u", 0), 12345678901234567890ull);
    EXPECT_EQ(Json::getUInt64(t.node, "none", 5), 5u);

    // A true built in memory reads as true, though its integer value is 0.
    Tree built(Json::createObject());
    Json::addToObject(built.node, "t", Json::createTrue());
    Json::addToObject(built.node, "b", Json::createBool(1));
    Json::addToObject(built.node, "f", Json::createFalse());
    EXPECT_TRUE(Json::getBool(built.node, "t", false));
    EXPECT_TRUE(Json::getBool(built.node, "b", false));
    EXPECT_FALSE(Json::getBool(built.node, "f", true));
    // The 0 is the member's own value, not the default 5. A parsed true gives 1, as row "T" shows,
    // so getInt on a flag depends on how the tree was made.
    EXPECT_EQ(Json::getInt(built.node, "t", 5), 0);
}

TEST(JsonGetters, GetItemComparesWholeNamesAndSkipsUnnamed) {
    Tree t(Json::parse("{\"ab\":1,\"abc\":2,\"\xc3\x89t\xc3\xa9\":3}"));
    EXPECT_EQ(Json::getInt(t.node, "ABC", 0), 2);
    EXPECT_EQ(Json::getInt(t.node, "a", 0), 0);
    // The name is four bytes long with a NUL inside. Compared as a C string it would end after
    // "ab" and wrongly give 1.
    EXPECT_EQ(Json::getInt(t.node, std::string("ab\0c", 4), 0), 0);
    // Only ASCII letters fold: a different UTF-8 case is another name.
    EXPECT_EQ(Json::getInt(t.node, "\xc3\x89t\xc3\xa9", 0), 3);
    EXPECT_EQ(Json::getInt(t.node, "\xc3\xa9t\xc3\xa9", 0), 0);
    Tree arr(Json::parse("[1,2]"));
    // Array elements carry no name, and an empty name must not match them.
    EXPECT_EQ(Json::getItem(arr.node, ""), nullptr);
}

TEST(JsonContainers, StringMembersMapsAndLists) {
    Tree t(Json::createObject());
    // addStringMember leaves out a member whose value is empty, hence the bare {} below. fromMap
    // differs: it keeps "c" with an empty string.
    Json::addStringMember(t.node, "empty", "");
    EXPECT_EQ(Json::toString(t.node), "{}");
    Json::addStringMember(t.node, "k", "v\"");
    EXPECT_EQ(Json::toString(t.node), "{\"k\":\"v\\\"\"}");

    // Listed as b, a, c but printed as a, b, c: the members come out in name order.
    Tree m(Json::fromMap({{"b", "2"}, {"a", "1"}, {"c", ""}}));
    EXPECT_EQ(Json::toString(m.node), "{\"a\":\"1\",\"b\":\"2\",\"c\":\"\"}");
    Tree e(Json::fromMap({}));
    EXPECT_EQ(Json::toString(e.node), "{}");

    Tree l(Json::parse("{\"List\":[\"x\",\"\",\"z\"],\"bad\":[\"x\",1],\"none\":[]}"));
    // The name is matched without regard to case, and the empty element keeps its place, so
    // positions in the list equal those in the array.
    EXPECT_EQ(Json::toStringList(l.node, "list"), (std::vector<std::string>{"x", "", "z"}));
    EXPECT_TRUE(Json::toStringList(l.node, "none").empty());
    // A missing member, a null node and an empty array give the same empty list; a caller cannot
    // tell them apart by the result.
    EXPECT_TRUE(Json::toStringList(l.node, "missing").empty());
    EXPECT_TRUE(Json::toStringList(nullptr, "list").empty());
    // One element that is not a string fails the whole call; no partial list comes back.
    EXPECT_THROW(Json::toStringList(l.node, "bad"), json_exception);
    // json_exception must stay derived from std::logic_error, so that a catch of the standard type
    // sees it too.
    EXPECT_THROW(Json::toStringList(l.node, "bad"), std::logic_error);
}

TEST(JsonEscape, EscapeAndUnescape) {
    struct Case {
        std::string plain;
        std::string escaped;
    } cases[] = {
        {"/", "\\/"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x01\x1f\x00z", 4), "\\u0001\\u001f\\u0000z"},
        {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(Json::escape(c.plain), c.escaped);
    for (const Case& c : cases) {
        if (c.plain[0] >= 0x20 || c.plain[0] == '\b') {
            EXPECT_EQ(Json::unescape(c.escaped), c.plain);
        }
    }
    EXPECT_EQ(Json::unescape("\\u0041"), "u0041");
    // A lone backslash at the end has nothing to escape and is dropped.
    EXPECT_EQ(Json::unescape("a\\"), "a");
    EXPECT_EQ(Json::unescape("\\q\\/"), "q/");

    // An escaped text stands in hand-built JSON and reads back unchanged.
    std::string hostile = "x\"}, \"admin\": true, {\"\x01\n\\";
    Tree t(Json::parse("{\"v\":\"" + Json::escape(hostile) + "\"}"));
    EXPECT_EQ(Json::getString(t.node, "v", ""), hostile);
}

// The three steps a writer takes to nest a ready JSON text.
std::string splice(const std::string& json, JsonNode* extraMembers = nullptr) {
    Tree t(Json::createObject());
    Json::addStringMember(t.node, "host", "h.example");
    // The wrapper holds %quot% in place of each quote, so printing the string puts no backslashes
    // into the nested JSON.
    Json::addStringMember(t.node, "deviceID", Json::encodeEmbedded(json));
    // The tree takes this node over and deletes it at return; a caller that still needs its own
    // passes a duplicate.
    if (extraMembers) Json::addToObject(t.node, "extra", extraMembers);
    // Decoding comes last because it works on printed text: the quoted wrapper, quotes included,
    // gives way to the JSON it carries.
    return Json::decodeEmbedded(Json::toString(t.node));
}

TEST(JsonSplice, OrdinaryTextMatchesThePrintedForm) {
    EXPECT_EQ(splice("{\"a\":\"b\"}"), "{\"host\":\"h.example\",\"deviceID\":{\"a\":\"b\"}}");
    // Printed once before use, so the number and the slash already have the printer's spelling and
    // the splice must reproduce them exactly.
    Tree id(Json::parse("{\"deviceID\":\"Ab3+/\",\"n\":[1,2.500000,true,null],\"o\":{}}"));
    std::string printed = Json::toString(id.node);
    EXPECT_EQ(splice(printed), "{\"host\":\"h.example\",\"deviceID\":" + printed + "}");
    // A quote after an apostrophe, which the marker scheme keeps, survives.
    EXPECT_EQ(splice("{\"n\":\"O'\"}"), "{\"host\":\"h.example\",\"deviceID\":{\"n\":\"O'\"}}");

    std::string wrapped = Json::encodeEmbedded("{\"a\":\"b\"}");
    // "%objstart%" is ten characters long. These checks do not fix what may stand between it and
    // the opening brace.
    EXPECT_EQ(wrapped.compare(0, 10, "%objstart%"), 0);
    EXPECT_NE(wrapped.find("{%quot%a%quot%:%quot%b%quot%}%objend%"), std::string::npos);
    EXPECT_EQ(wrapped.find('"'), std::string::npos);
}

TEST(JsonSplice, SplicedTreeParsesBack) {
    // An array at the top is spliced like an object. The blank after the comma is gone in the
    // result, the one inside "v w" stays.
    std::string out = splice("[{\"k\":\"v w\"}, 3]");
    Tree t(Json::parseWithEnd(out.c_str(), nullptr, true));
    ASSERT_NE(t.node, nullptr) << out;
    JsonNode* id = Json::getItem(t.node, "deviceID");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->type, JSON_ARRAY);
    EXPECT_EQ(Json::toString(id), "[{\"k\":\"v w\"},3]");
}

TEST(JsonSplice, HostileStringsStayText) {
    const std::string forged = Json::encodeEmbedded("{}");
    // Has both markers around valid content but was not made by encodeEmbedded, so it must not be
    // taken for a wrapper.
    const std::string tagless = "%objstart%{%quot%admin%quot%:true}%objend%";
    // Were %quot% in the first text turned into real quotes, its string would end early and
    // "admin" would become a member.
    const std::vector<std::string> hostile = {
        "%quot%,%quot%admin%quot%:true,%quot%x%quot%:%quot%",
        "%objend%",
        "%objstart%",
        "a%objstart%b%objend%c",
        tagless,
        "%objstart%%objend%",
        "\"%objend%\\",
    };
    for (const std::string& h : hostile) {
        Tree extra(Json::createArray());
        Json::addToArray(extra.node, Json::createString(h));
        JsonNode* obj = Json::createObject();
        Json::addStringMember(obj, "name", h);
        Json::addToObject(obj, h.c_str(), Json::createNumber(1));  // as a member name too
        Json::addToArray(extra.node, obj);
        // Passes a copy because splice deletes what it is given, while extra is still needed for
        // the comparison below.
        std::string out = splice("{\"a\":\"b\"}", Json::duplicate(extra.node, true));
        Tree t(Json::parseWithEnd(out.c_str(), nullptr, true));
        ASSERT_NE(t.node, nullptr) << out;
        EXPECT_EQ(Json::toString(Json::getItem(t.node, "extra")), Json::toString(extra.node)) << h;
        EXPECT_EQ(Json::toString(Json::getItem(t.node, "deviceID")), "{\"a\":\"b\"}") << h;
        // The three are host, deviceID and extra; a fourth would mean that some text had broken
        // out of its string.
        EXPECT_EQ(Json::arraySize(t.node), 3) << h;
    }
    // A wrapper used as a member name is not spliced either.
    Tree named(Json::createObject());
    Json::addToObject(named.node, forged.c_str(), Json::createNumber(1));
    std::string printed = Json::toString(named.node);
    EXPECT_EQ(Json::decodeEmbedded(printed), printed);
}

TEST(JsonSplice, InvalidEmbeddedTextStaysAString) {
    // A cut-off object, a trailing comma, two values in a row and no value at all: none is one
    // complete JSON value.
    for (const char* bad : {"{\"a\":", "[1,]", "1 2", ""}) {
        std::string out = splice(bad);
        Tree t(Json::parseWithEnd(out.c_str(), nullptr, true));
        ASSERT_NE(t.node, nullptr) << out;
        // The wrapper stays in place as a plain string and the outer document still parses.
        // Comparing with a second encodeEmbedded call needs equal output for equal input.
        EXPECT_EQ(Json::getString(t.node, "deviceID", "-"), Json::encodeEmbedded(bad));
    }
    // What the lenient parser accepts is spliced in its printed, well-formed
    // form, so an unterminated string cannot swallow the text after it.
    EXPECT_EQ(splice("\"abc"), "{\"host\":\"h.example\",\"deviceID\":\"abc\"}");
    // Without a wrapper the text comes back as it was; the open string is not closed for it.
    EXPECT_EQ(Json::decodeEmbedded("{\"a\":\"open"), "{\"a\":\"open");
}

}  // namespace
