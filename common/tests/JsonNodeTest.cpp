// JSON tree: parse rules, print forms, building and unlinking, depth bound.
#include "common/JsonNode.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/ForkedTest.h"
#include "common/tests/CaseNames.h"
#include "common/tests/suite/TestPaths.h"

using namespace tov_shared;

namespace {

// Owns a tree for the length of a test, so that a fatal assertion, which returns early, still
// frees it. A null node is allowed: the failing parse cases hand one over, and deleteTree gets it.
// Copying is disabled because two holders would delete the same nodes.
struct Tree {
    explicit Tree(JsonNode* n) : node(n) {}
    ~Tree() { Json::deleteTree(node); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    JsonNode* node;
};

// Binary mode keeps line ends and UTF-8 bytes as they are on disk, which the exact comparisons
// need. A file that can't be opened gives an empty string, so the mistake shows up later as a
// failed parse or comparison.
std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/json/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parse without the end required, print unformatted.
struct ParseCase {
    const char* text;
    const char* printed;  // nullptr: the parse fails
    // Rows that parse carry a 0 here that is not read.
    int errorOffset;      // for failures: offset of the error position
};

const ParseCase kParseCases[] = {
    {"[1.5]", "[1.500000]", 0},
    {"1e3", "1000.000000", 0},
    {"12", "12", 0},
    {"12abc", "12", 0},
    {"-0", "0", 0},
    {"007", "7", 0},
    {"-", "0", 0},
    {"+5", "0", 0},
    {"[+5]", nullptr, 1},
    {"99999999999999999999", "7766279631452241919", 0},
    {"18446744073709551615", "-1", 0},
    {"-9223372036854775808", "-9223372036854775808", 0},
    {"\"abc", "\"abc\"", 0},
    {"\"\\u00e9\"", "\"\xc3\xa9\"", 0},
    {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", 0},
    {"\"a\\udc00b\\u0000c\\uZZZZd\"", "\"abcd\"", 0},
    {"\"\\ud83dx\"", "\"x\"", 0},             // lone high surrogate dropped
    {"\"\\ud83d\\u0041y\"", "\"y\"", 0},      // high + non-low: both consumed
    {"\"\\u12", "\"\"", 0},                   // \u cut by the end of the text
    {"\"a\\", "\"a\"", 0},                    // backslash at the very end
    {"\"q\\\"\\/\\\\\\b\\f\\n\\r\\t\\x\"", "\"q\\\"/\\\\\\b\\f\\n\\r\\tx\"", 0},
    {"\"\\uab\"cdefgh\"", "\"defgh\"", 0},    // \u swallows the quote
    {" \t\n[ 1 , \"b\" ,true,false,null ] ", "[1,\"b\",true,false,null]", 0},
    {"{\"a\" : 1 , \"b\":{}}", "{\"a\":1,\"b\":{}}", 0},
    {"truex", "true", 0},
    {"[truex]", nullptr, 5},
    {"", nullptr, 0},
    {"   ", nullptr, 3},
    {"[1,]", nullptr, 3},
    {"[1 2]", nullptr, 3},
    {"{1:2}", nullptr, 1},
    {"{\"a\" 1}", nullptr, 5},
    {"{\"a\":1;}", nullptr, 6},
    {"@", nullptr, 0},
    {"[.5e1, 1E2, -2.25]", "[5.000000,100.000000,-2.250000]", 0},
};

// Adds nothing to the gtest base; it only gives each row of the table a test of its own, so one
// failing row doesn't hide the others.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ParsesAndPrintsUnformatted) {
    const ParseCase& c = GetParam();
    Tree t(Json::parse(c.text));
    if (!c.printed) {
        EXPECT_EQ(t.node, nullptr) << c.text;
        // Fatal, because the next line subtracts from this pointer.
        ASSERT_NE(Json::getErrorPosition(), nullptr);
        // The position points into the caller's own text, not into a copy, which is what makes the
        // subtraction valid.
        EXPECT_EQ(Json::getErrorPosition() - c.text, c.errorOffset) << c.text;
        return;
    }
    ASSERT_NE(t.node, nullptr) << c.text;
    // The position is state kept between calls, so a parse that succeeds has to leave it null even
    // after an earlier one failed.
    EXPECT_EQ(Json::getErrorPosition(), nullptr);
    EXPECT_EQ(Json::toString(t.node), c.printed) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Json, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // gtest accepts only letters, digits and underscores in a case name
                             // and needs the names unique. The rows are largely punctuation and
                             // raw bytes, so the text goes through the helper instead of being
                             // used directly.
                             return testing_support::numberedCaseName(info, [](const ParseCase& c) {
                                 return std::string(c.text);
                             });
                         });

// With the end required, text after the value is an error: 12abc, which the table accepts as 12,
// fails here at the a, offset 2. The third argument turns the rule on, and the second, when not
// null, receives the place where parsing stopped.
TEST(JsonParse, RequireEnd) {
    const char* text = "12abc";
    EXPECT_EQ(Json::parseWithEnd(text, nullptr, true), nullptr);
    EXPECT_EQ(Json::getErrorPosition(), text + 2);

    // The whole text up to the terminator is the number's text.
    Tree d(Json::parseWithEnd("1.5abc", nullptr, true));
    ASSERT_NE(d.node, nullptr);
    // Unlike the integer above, a double followed by letters passes even though the end is
    // required.
    EXPECT_EQ(d.node->type, JSON_DOUBLE);
    EXPECT_DOUBLE_EQ(d.node->valuedouble, 1.5);

    const char* spaced = "  {\"a\":[]}  \n";
    const char* end = nullptr;
    Tree s(Json::parseWithEnd(spaced, &end, true));
    ASSERT_NE(s.node, nullptr);
    // White space after the value is skipped before the end is reported, so end lands on the
    // terminator and not just behind the brace.
    EXPECT_EQ(end, spaced + std::strlen(spaced));

    const char* two = "[1] [2]";
    Tree first(Json::parseWithEnd(two, &end, false));
    ASSERT_NE(first.node, nullptr);
    // Without the required end, parsing stops right behind the first value, here at the space at
    // offset 3, so a caller can go on from there to the next one.
    EXPECT_EQ(end, two + 3);
}

TEST(JsonParse, FieldsOfParsedValues) {
    Tree t(Json::parse("{\"t\":true,\"n\":-42,\"d\":2.0,\"s\":\"x\"}"));
    ASSERT_NE(t.node, nullptr);
    JsonNode* tr = Json::objectItem(t.node, "t");
    EXPECT_EQ(tr->type, JSON_TRUE);
    // The parser sets 1 here, while createTrue and createBool leave 0, so code that tests for true
    // has to look at the type.
    EXPECT_EQ(tr->valueint, 1);
    EXPECT_EQ(Json::objectItem(t.node, "n")->valueint, -42);
    JsonNode* d = Json::objectItem(t.node, "d");
    EXPECT_EQ(d->type, JSON_DOUBLE);
    // A number written with a decimal point is stored only in valuedouble, even when it is whole
    // like 2.0; reading valueint without checking the type gives 0.
    EXPECT_EQ(d->valueint, 0);
    EXPECT_EQ(Json::objectItem(t.node, "s")->valuestring, std::string("x"));
    EXPECT_EQ(t.node->name, nullptr);
    // The child list is doubly linked with a null prev on the first child.
    EXPECT_EQ(t.node->child->prev, nullptr);
    EXPECT_EQ(t.node->child->next->prev, t.node->child);
    EXPECT_EQ(t.node->lastChild->next, nullptr);
    // The parser must set lastChild too, since later appends link new items behind it.
    EXPECT_EQ(t.node->lastChild, Json::objectItem(t.node, "s"));
}

TEST(JsonParse, DoubleIgnoresProcessLocale) {
    // Only a probe: newlocale builds a separate locale object and leaves the current locale alone,
    // so the test can be skipped without side effects on machines that lack it.
    locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
    freelocale(comma);
    // setlocale changes the whole process, so the rest runs through runForked to keep the comma
    // locale away from the other tests. Under it, plain C library calls would stop reading 2.5 at
    // the point and would print 2,500000, which is not a JSON number.
    testing_support::runForked([] {
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
        Tree t(Json::parse("[2.5]"));
        ASSERT_NE(t.node, nullptr);
        EXPECT_EQ(Json::toString(t.node), "[2.500000]");
    });
}

TEST(JsonParse, NestingDepthIsBounded) {
    // Exactly kJsonMaxDepth levels are still accepted, and printing and duplicating must manage
    // the same depth as parsing.
    std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
    Tree t(Json::parse(ok));
    ASSERT_NE(t.node, nullptr);
    EXPECT_EQ(Json::toString(t.node), ok);
    Tree copy(Json::duplicate(t.node, true));
    EXPECT_EQ(Json::toString(copy.node), ok);

    std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    EXPECT_EQ(Json::parse(deep), nullptr);
    // The offsets count from 0, so index kJsonMaxDepth is the first bracket beyond the bound. The
    // pointer refers to deep's own buffer, so deep has to stay alive and unchanged for the
    // comparison.
    EXPECT_EQ(Json::getErrorPosition(), deep.c_str() + kJsonMaxDepth);

    // Far beyond any stack: fails cleanly, mixed containers too.
    std::string hostile;
    // Even steps open an array and odd ones an object, so both kinds have to count towards the
    // same bound. Nothing is ever closed; the depth check has to stop the parser long before the
    // text ends.
    for (int i = 0; i < 200000; ++i) hostile += (i % 2) ? "{\"a\":" : "[";
    EXPECT_EQ(Json::parse(hostile), nullptr);
    EXPECT_NE(Json::getErrorPosition(), nullptr);
}

// addToArray doesn't check depth, so a tree built in memory can be far deeper than one the parser
// would accept. Printing and duplicating give up with null or an empty string instead of cutting
// the tree short, but deleting has to work at any depth, or such a tree could not be freed.
TEST(JsonTree, DeepTreeBuiltInMemoryDeletesAndRefusesToPrint) {
    JsonNode* root = Json::createArray();
    JsonNode* cur = root;
    for (int i = 0; i < 100000; ++i) {
        JsonNode* next = Json::createArray();
        // From here on the parent owns next; cur merely points at the innermost array, and root
        // alone is deleted at the end.
        Json::addToArray(cur, next);
        cur = next;
    }
    EXPECT_EQ(Json::print(root, false), nullptr);
    EXPECT_EQ(Json::toString(root), "");
    EXPECT_EQ(Json::duplicate(root, true), nullptr);
    Json::deleteTree(root);  // iterative: no stack overflow
}

TEST(JsonPrint, FormattedFormOfTheFixture) {
    std::string text = readFixture("listing.jsonc");
    Json::minify(&text[0]);
    // minify shortens the text in place and ends it with a terminator, but the string still has
    // its old size. Cutting it at the first terminator drops the leftover bytes behind it.
    text.resize(std::strlen(text.c_str()));
    Tree t(Json::parseWithEnd(text.c_str(), nullptr, true));
    ASSERT_NE(t.node, nullptr) << text;
    // The styled form is compared byte for byte, so the fixture may not gain so much as a final
    // line break.
    EXPECT_EQ(Json::toStyledString(t.node), readFixture("listing.styled"));
    EXPECT_EQ(Json::toString(t.node),
              "{\"status\":0,\"Items\":[{\"name\":\"a\xc3\xa9.txt\",\"size\":12,\"ratio\":1.500000,"
              "\"hidden\":false},{\"name\":\"b\",\"tags\":[],\"meta\":{}}],\"next\":null}");
}

// Styled arrays stay on one line with a comma and a space between items, while each object member
// gets its own line, indented by tabs, with a tab after the colon. An empty object still breaks
// the line, and its closing brace stands one tab further left than that of a filled object in the
// same place: the key f sits at two tabs and its brace at one.
TEST(JsonPrint, EmptyAndNestedContainersInPlainAndStyledForms) {
    struct Case {
        const char* text;
        const char* plain;
        const char* styled;
    } cases[] = {
        {"[]", "[]", "[]"},
        {"{}", "{}", "{\n}"},
        {"[1,[2,3]]", "[1,[2,3]]", "[1, [2, 3]]"},
        {"{\"a\":1,\"b\":{\"c\":2}}", "{\"a\":1,\"b\":{\"c\":2}}",
         "{\n\t\"a\":\t1,\n\t\"b\":\t{\n\t\t\"c\":\t2\n\t}\n}"},
        {"{\"e\":{\"f\":{}}}", "{\"e\":{\"f\":{}}}", "{\n\t\"e\":\t{\n\t\t\"f\":\t{\n\t}\n\t}\n}"},
    };
    for (const Case& c : cases) {
        Tree t(Json::parse(c.text));
        EXPECT_EQ(Json::toString(t.node), c.plain);
        EXPECT_EQ(Json::toStyledString(t.node), c.styled);
        // This form returns a heap string that belongs to the caller, hence the delete below.
        std::string* s = Json::newStyledString(t.node);
        EXPECT_EQ(*s, c.styled);
        delete s;
    }
}

TEST(JsonPrint, StringEscapesAndDoubles) {
    Tree t(Json::createArray());
    Json::addToArray(t.node, Json::createString("\x1f/\xc3\xa9\"\\\x01\x1b\t"));
    Json::addToArray(t.node, Json::createDouble(1e200));
    // Six decimals round this to zero, yet the sign stays: -0.000000.
    Json::addToArray(t.node, Json::createDouble(-0.0000004));
    // The smallest 64-bit value has no positive counterpart, so a printer that negates first and
    // then writes digits would overflow.
    Json::addToArray(t.node, Json::createNumber(INT64_MIN));
    std::string printed = Json::toString(t.node);
    char expectedDouble[400];
    // The expected digits come from the C library because 1e200 has no exact double, so its 201
    // digits are not a one followed by zeros. With the point and six decimals that makes 208
    // characters, well within the buffer.
    std::snprintf(expectedDouble, sizeof expectedDouble, "%lf", 1e200);
    EXPECT_EQ(printed, std::string("[\"\\u001f/\xc3\xa9\\\"\\\\\\u0001\\u001b\\t\",") +
                           expectedDouble + ",-0.000000,-9223372036854775808]");
}

// Names and strings of every length up to a few hundred bytes, an escape
// at their first, last and every 61st byte, in every printed form: each
// byte as written out by hand, whatever falls where the printer takes the
// text in parts.
TEST(JsonPrint, LongTextsEscapeEveryByteWhereverItFalls) {
    // Knows only the four special characters that this test places in its texts; it is not a full
    // escaper.
    auto escaped = [](const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\x01') out += "\\u0001";
            else out += c;
        }
        return "\"" + out + "\"";
    };
    for (size_t len = 0; len <= 400; ++len) {
        std::string text;
        for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + i % 26);
        // The order of these three steps matters, as later ones overwrite earlier ones. At length
        // 1 the single byte stays \x01. At length 61 index 60 first gets a backslash and then the
        // final line feed. In longer texts index 60 is a backslash, 121 a quote, 182 a backslash
        // again.
        if (len > 0) text.front() = '\x01';
        for (size_t i = 60; i < len; i += 61) text[i] = i % 2 ? '"' : '\\';
        if (len > 1) text.back() = '\n';
        Tree t(Json::createObject());
        // The same text is both name and value, so the two are checked at different offsets of the
        // output. It holds no zero byte, which passing the name as a C string requires.
        Json::addToObject(t.node, text.c_str(), Json::createString(text));
        const std::string member = escaped(text) + ":" + escaped(text);
        EXPECT_EQ(Json::toString(t.node), "{" + member + "}") << len;
        EXPECT_EQ(Json::toStyledString(t.node), "{\n\t" + escaped(text) + ":\t" + escaped(text) + "\n}") << len;
        char* printed = Json::print(t.node, false);
        ASSERT_NE(printed, nullptr);
        EXPECT_EQ(std::string(printed), "{" + member + "}") << len;
        std::free(printed);  // the default hooks: malloc and free
    }
}

// Every byte value, alone and between plain runs, in every printer: a
// control, quote or backslash escaped, any other byte as it is; the text
// reads back as it was.
TEST(JsonPrint, EveryByteValuePrintsByTheRuleAndReadsBack) {
    auto escapedByte = [](unsigned char c) -> std::string {
        static const char hex[] = "0123456789abcdef";
        switch (c) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\b': return "\\b";
            case '\f': return "\\f";
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: break;
        }
        if (c < 0x20) return std::string("\\u00") + hex[c >> 4] + hex[c & 15];
        return std::string(1, static_cast<char>(c));
    };
    // Starts at 1 because valuestring is read back as a C string, which a zero byte would cut
    // short.
    for (int value = 1; value < 256; ++value) {
        const unsigned char c = static_cast<unsigned char>(value);
        const std::string run(70, 'x');
        // Puts the byte first, after a run of 70 plain characters, after a single plain one, and
        // twice in a row at the very end, so a printer that copies plain runs in one go is tested
        // at both edges of a run.
        const std::string text = std::string(1, static_cast<char>(c)) + run + static_cast<char>(c) + "y" +
                                 static_cast<char>(c) + static_cast<char>(c);
        std::string expected = escapedByte(c) + run + escapedByte(c) + "y" + escapedByte(c) + escapedByte(c);
        expected = "[\"" + expected + "\"]";
        Tree t(Json::createArray());
        Json::addToArray(t.node, Json::createString(text));
        EXPECT_EQ(Json::toString(t.node), expected) << value;
        // Filled with z and far longer than the result, so any leftover of the old content would
        // show in the comparison.
        std::string reused(128 * 1024, 'z');
        ASSERT_TRUE(Json::printTo(t.node, false, reused));
        EXPECT_EQ(reused, expected) << value;
        char* printed = Json::print(t.node, false);
        ASSERT_NE(printed, nullptr);
        EXPECT_EQ(std::string(printed), expected) << value;
        std::free(printed);
        // For values from 0x80 up the text is not valid UTF-8, and it still has to survive:
        // neither printing nor parsing may reject or repair such bytes.
        Tree back(Json::parse(expected));
        ASSERT_NE(back.node, nullptr) << value;
        ASSERT_NE(back.node->child, nullptr) << value;
        EXPECT_EQ(std::string(back.node->child->valuestring), text) << value;
    }
}

// A number beyond the double range parses as an infinity; printed, it must
// still be JSON.
TEST(JsonPrint, NumbersBeyondTheDoubleRangePrintAsNull) {
    // JSON has no way to write an infinity, so both signs end up as null and the value is lost;
    // only the finite 1.5 keeps its number.
    Tree t(Json::parse("[1e999, -2.5e77777, 1.5]"));
    ASSERT_NE(t.node, nullptr);
    const std::string printed = Json::toString(t.node);
    EXPECT_EQ(printed, "[null,null,1.500000]");
    // Requiring the end shows that the whole printed text is one valid value, not just its
    // beginning.
    Tree again(Json::parseWithEnd(printed.c_str(), nullptr, true));
    EXPECT_NE(again.node, nullptr);
}

// The printer writes large doubles digit by digit (1e300: over 300 digits);
// that text parses back to the same value.
TEST(JsonPrint, LargeDoublesReadBack) {
    Tree t(Json::parse("[1e300, -2.5e260, 1]"));
    ASSERT_NE(t.node, nullptr);
    const std::string printed = Json::toString(t.node);
    Tree again(Json::parseWithEnd(printed.c_str(), nullptr, true));
    ASSERT_NE(again.node, nullptr) << printed;
    EXPECT_DOUBLE_EQ(Json::arrayItem(again.node, 0)->valuedouble, 1e300);
    EXPECT_DOUBLE_EQ(Json::arrayItem(again.node, 1)->valuedouble, -2.5e260);
    // Printing the tree that was read back must give the same text, so a second round changes
    // nothing more. This also covers the integer 1, which has to stay an integer.
    EXPECT_EQ(Json::toString(again.node), printed);
}

// The limit is the length of the "%lf" text. For -1e246 that is a sign, 247 digits, the point and
// six decimals: 255 characters, which still fit. 1e248 needs 249 digits and so 256 characters, and
// -2e247 reaches 256 through its sign, so both switch to the exponent form.
TEST(JsonPrint, DoublesPrintInAFormThatReadsBack) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* printed;  // null: "%lf"
    } cases[] = {
        {1.5, nullptr},
        {-1e246, nullptr},  // 255 characters: still read whole
        {1e246, nullptr},
        {1e248, "1e+248"},  // "%lf" would pass the 255 characters the parser reads
        {-2e247, "-2e+247"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {inf, "null"},
        {-inf, "null"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases) {
        Tree t(Json::createArray());
        Json::addToArray(t.node, Json::createDouble(c.value));
        std::string printed = Json::toString(t.node);
        char expected[400];
        if (c.printed) std::snprintf(expected, sizeof expected, "[%s]", c.printed);
        else std::snprintf(expected, sizeof expected, "[%lf]", c.value);
        EXPECT_EQ(printed, expected) << c.value;
        Tree back(Json::parse(printed));
        ASSERT_NE(back.node, nullptr);
        const JsonNode* item = back.node->child;
        if (std::isfinite(c.value)) {
            ASSERT_EQ(item->type, JSON_DOUBLE);
            // Compared exactly, not nearly: the exponent form has to carry enough digits to
            // restore the same double, up to the 17 that the largest one takes.
            EXPECT_EQ(item->valuedouble, c.value);
        } else {
            // Infinities and NaN were printed as null and come back as a null node, not as a
            // number.
            EXPECT_EQ(item->type, JSON_NULL);
        }
    }
}

TEST(JsonPrint, PrintToReusesTheCallersBuffer) {
    Tree t(Json::parse("{\"a\":[1,\"x\"]}"));
    std::string out(4096, 'z');
    const size_t capacity = out.capacity();
    EXPECT_TRUE(Json::printTo(t.node, false, out));
    EXPECT_EQ(out, "{\"a\":[1,\"x\"]}");
    // An unchanged capacity shows that the text was written into the caller's memory, which is the
    // point of passing a buffer that is used again.
    EXPECT_EQ(out.capacity(), capacity);
    // The buffer still holds the previous text here; each call replaces the content and does not
    // append.
    EXPECT_TRUE(Json::printTo(t.node, true, out));
    EXPECT_EQ(out, Json::toStyledString(t.node));
    JsonNode* bad = Json::createNull();
    // No printer handles this type. The node goes into the inner array, so the failure occurs
    // after part of the text has been produced.
    bad->type = 9;
    Json::addToArray(t.node->child, bad);
    EXPECT_FALSE(Json::printTo(t.node, false, out));
    // On failure the buffer is emptied, so a caller never sees half a document.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(Json::printTo(nullptr, false, out));
}

TEST(JsonPrint, LargeReusedBufferGrowsToTheWholeText) {
    // A large buffer of the caller's is written over without sizing the text
    // first; a text longer than it grows it and still prints whole.
    std::string document = "[";
    // Each name contains an escaped quote, so the printed text is longer than the stored one and a
    // size guessed from the raw strings would fall short.
    for (int i = 0; i < 20000; ++i)
        document += std::string(i ? "," : "") + "{\"name\":\"entry \\\"" + std::to_string(i) + "\",\"size\":" +
                    std::to_string(i * 7919) + "}";
    document += "]";
    Tree t(Json::parse(document));
    ASSERT_NE(t.node, nullptr);
    const std::string unformatted = Json::toString(t.node), formatted = Json::toStyledString(t.node);
    // Guards the test itself: the text has to be more than twice the 128 KiB buffer below, or
    // nothing would have to grow.
    ASSERT_GT(unformatted.size(), 256u * 1024);
    EXPECT_NE(unformatted.find(",{\"name\":\"entry \\\"19999\",\"size\":158372081}]"), std::string::npos);
    // The first capacity is too small for either form and has to grow; the second is larger than
    // both texts, so they fit as it stands. The formatted print reuses the buffer the unformatted
    // one left behind.
    for (const size_t capacity : {size_t(128 * 1024), unformatted.size() + formatted.size()}) {
        std::string out(capacity, 'z');
        EXPECT_TRUE(Json::printTo(t.node, false, out));
        EXPECT_EQ(out, unformatted) << capacity;
        EXPECT_TRUE(Json::printTo(t.node, true, out));
        EXPECT_EQ(out, formatted) << capacity;
    }
}

TEST(JsonPrint, AFreshTextOfManyPiecesIsTheWholeText) {
    // Across the fresh print's pieces: a first member filling most of the
    // first, strings longer than the largest piece, an escape at a piece's
    // edge and deep tabs; each form equals Json::print's, which grows one
    // buffer.
    std::string document = "{\"lead\":\"" + std::string(4000, 'l') + "\",\"items\":[";
    for (int i = 0; i < 3000; ++i)
        document += std::string(i ? "," : "") + "{\"name\":\"entry \\\"" + std::to_string(i) + "\",\"size\":" +
                    std::to_string(i * 7919) + "}";
    // The string is 3 MiB of plain characters followed by an escape, so the escape comes after a
    // very long run that is copied in parts.
    document += "],\"long\":\"" + std::string(3 << 20, 'x') + "\\n\",\"deep\":";
    // These 200 levels have to stay within kJsonMaxDepth, or the parse below would fail.
    for (int i = 0; i < 200; ++i) document += "[";
    document += "1";
    for (int i = 0; i < 200; ++i) document += "]";
    document += "}";
    Tree t(Json::parse(document));
    ASSERT_NE(t.node, nullptr);
    for (const bool formatted : {false, true}) {
        char* printed = Json::print(t.node, formatted);
        ASSERT_NE(printed, nullptr);
        const std::string whole(printed);
        std::free(printed);
        EXPECT_GT(whole.size(), size_t(3) << 20);
        const std::string fresh = formatted ? Json::toStyledString(t.node) : Json::toString(t.node);
        // Compares inside EXPECT_TRUE and reports only the sizes, because EXPECT_EQ would dump
        // several megabytes on a mismatch.
        EXPECT_TRUE(fresh == whole) << formatted << ": " << fresh.size() << " bytes, not " << whole.size();
        // The returned string has no spare memory, however its pieces were gathered.
        EXPECT_EQ(fresh.capacity(), fresh.size());
    }
}

TEST(JsonTree, ChildrenWalksEveryElementInOrder) {
    Tree t(Json::parse("[0,1,2,3,4]"));
    int64_t expected = 0;
    for (JsonNode* c : Json::children(t.node)) EXPECT_EQ(c->valueint, expected++);
    EXPECT_EQ(expected, 5);
    // A null parent and an empty array both give an empty range, so callers need no check before
    // the loop; entering the body at all is the failure.
    for (JsonNode* c : Json::children(nullptr)) ADD_FAILURE() << c;
    Tree empty(Json::createArray());
    for (JsonNode* c : Json::children(empty.node)) ADD_FAILURE() << c;
}

TEST(JsonTree, ParsedNodesOutliveTheirDocumentWhenDetached) {
    // A parsed document's nodes share blocks: a detached member, renamed,
    // given new members and deleted after its root, on another thread, stays
    // whole, and nothing leaks (the sanitizer build checks).
    JsonNode* root = Json::parse(std::string("{\"keep\":{\"name\":\"caf\\u00e9\",\"list\":[1,2]},\"drop\":\"x\"}"));
    ASSERT_NE(root, nullptr);
    // Detaching passes ownership to the test: root no longer reaches this subtree, and kept needs
    // a deleteTree of its own.
    JsonNode* kept = Json::detachFromObject(root, "keep");
    ASSERT_NE(kept, nullptr);
    Json::addToObject(kept, "added", Json::createString("new"));
    Json::replaceInObject(kept, "name", Json::createString("renamed"));
    JsonNode* list = Json::detachFromObject(kept, "list");
    // The list moves from the kept member into root, so it is freed together with root on the next
    // line and must be missing from what kept prints.
    Json::addToObject(root, "list", list);
    Json::deleteTree(root);
    std::string printed;
    // Captures by reference, so the thread has to be joined before printed is read and before the
    // locals go out of scope.
    std::thread other([&] {
        printed = Json::toString(kept);
        Json::deleteTree(kept);
    });
    other.join();
    EXPECT_EQ(printed, "{\"name\":\"renamed\",\"added\":\"new\"}");
}

TEST(JsonPrint, NullTextsAndUnknownTypes) {
    Tree t(Json::createObject());
    JsonNode* s = Json::createString("x");
    std::free(s->valuestring);
    // The text was freed by hand, so the pointer has to be cleared, or deleting the tree would
    // free it a second time.
    s->valuestring = nullptr;
    Json::addToObject(t.node, "a", s);
    EXPECT_EQ(Json::toString(t.node), "{\"a\":}");  // a null text prints as nothing
    JsonNode* bad = Json::createNull();
    // One child of an unknown type makes the whole print fail: print gives null and the string
    // form gives an empty string, not a text with a gap.
    bad->type = 9;
    Json::addToArray(t.node, bad);
    EXPECT_EQ(Json::print(t.node, false), nullptr);
    EXPECT_EQ(Json::toStyledString(t.node), "");
    EXPECT_EQ(Json::print(nullptr, true), nullptr);
}

TEST(JsonTree, CreateAndNavigate) {
    const int32_t ints[] = {1, -2, 2147483647};
    const double doubles[] = {0.5};
    const char* texts[] = {"x", "y"};
    Tree a(Json::createIntArray(ints, 3));
    EXPECT_EQ(Json::toString(a.node), "[1,-2,2147483647]");
    Tree d(Json::createDoubleArray(doubles, 1));
    EXPECT_EQ(Json::toString(d.node), "[0.500000]");
    Tree s(Json::createStringArray(texts, 2));
    EXPECT_EQ(Json::toString(s.node), "[\"x\",\"y\"]");
    // A negative count is treated as zero and gives an empty array, not null.
    Tree e(Json::createIntArray(ints, -1));
    EXPECT_EQ(Json::toString(e.node), "[]");

    EXPECT_EQ(Json::arraySize(a.node), 3);
    EXPECT_EQ(Json::arraySize(nullptr), 0);
    // A negative index acts like 0, whereas one past the end gives null, so only the upper side
    // can be used to detect a missing item.
    EXPECT_EQ(Json::arrayItem(a.node, -5)->valueint, 1);
    EXPECT_EQ(Json::arrayItem(a.node, 2)->valueint, 2147483647);
    EXPECT_EQ(Json::arrayItem(a.node, 3), nullptr);
    EXPECT_EQ(Json::arrayItem(nullptr, 0), nullptr);

    Tree t(Json::createTrue());
    EXPECT_EQ(t.node->valueint, 0);
    // Any nonzero argument gives true, and the 7 itself is not kept.
    Tree b(Json::createBool(7));
    EXPECT_EQ(b.node->type, JSON_TRUE);
    EXPECT_EQ(b.node->valueint, 0);
    Tree f(Json::createBool(0));
    EXPECT_EQ(Json::toString(f.node), "false");
}

TEST(JsonTree, LookupIgnoresCaseAndTakesTheFirst) {
    Tree t(Json::parse("{\"name\":1,\"NAME\":2,\"x\":{\"y\":[{\"Deep\":3}]},\"deep\":4,\"nam\":5}"));
    // The second member matches NAME exactly, but the first one that matches without regard to
    // case wins, so the result is 1 and not 2.
    EXPECT_EQ(Json::objectItem(t.node, "NAME")->valueint, 1);
    // The whole name has to match: names is not found although name and nam are present.
    EXPECT_EQ(Json::objectItem(t.node, "names"), nullptr);
    EXPECT_EQ(Json::objectItem(nullptr, "a"), nullptr);
    // The search goes down into x before it looks at x's later siblings, so it finds the nested 3
    // ahead of the top-level 4.
    EXPECT_EQ(Json::findItemDeep(t.node, "DEEP")->valueint, 3);  // depth first
    EXPECT_EQ(Json::findItemDeep(t.node, "none"), nullptr);

    JsonNode* first = Json::detachFromObject(t.node, "Name");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->valueint, 1);
    // The links are cleared on detaching, so the node can be put into another tree without
    // dragging old neighbours along.
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->prev, nullptr);
    Json::deleteTree(first);
    EXPECT_EQ(Json::objectItem(t.node, "name")->valueint, 2);
    EXPECT_EQ(t.node->child->prev, nullptr);

    // The new node takes the name in the spelling passed here, so the member NAME is afterwards
    // printed as NaMe.
    Json::replaceInObject(t.node, "NaMe", Json::createString("r"));
    EXPECT_EQ(Json::toString(t.node),
              "{\"NaMe\":\"r\",\"x\":{\"y\":[{\"Deep\":3}]},\"deep\":4,\"nam\":5}");
    JsonNode* stray = Json::createNull();
    Json::replaceInObject(t.node, "missing", stray);  // unchanged, stays with us
    Json::deleteTree(stray);
    // Looks only at direct members, unlike findItemDeep: the 4 goes and the nested Deep stays.
    Json::deleteFromObject(t.node, "deep");
    Json::deleteFromObject(t.node, "missing");
    EXPECT_EQ(Json::toString(t.node), "{\"NaMe\":\"r\",\"x\":{\"y\":[{\"Deep\":3}]},\"nam\":5}");
}

TEST(JsonTree, DetachReplaceKeepLinksAndTail) {
    Tree t(Json::parse("[0,1,2,3]"));
    EXPECT_EQ(Json::detachFromArray(t.node, 4), nullptr);
    EXPECT_EQ(Json::toString(t.node), "[0,1,2,3]");

    // Removing the tail has to move lastChild back to the 2; otherwise the append that follows
    // would link to a deleted node.
    Json::deleteFromArray(t.node, 3);  // the tail
    Json::addToArray(t.node, Json::createNumber(9));
    EXPECT_EQ(Json::toString(t.node), "[0,1,2,9]");
    Json::deleteFromArray(t.node, 0);  // the head
    EXPECT_EQ(t.node->child->prev, nullptr);
    Json::replaceInArray(t.node, 2, Json::createNumber(8));  // the tail again
    Json::addToArray(t.node, Json::createNumber(7));
    // As in arrayItem, a negative index means the first element: [1,2,8,7] becomes ["h",2,8,7].
    Json::replaceInArray(t.node, -1, Json::createString("h"));
    EXPECT_EQ(Json::toString(t.node), "[\"h\",2,8,7]");
    JsonNode* stray = Json::createNull();
    // With an index past the end nothing is replaced and the node is not taken over, so the test
    // still has to delete stray itself.
    Json::replaceInArray(t.node, 10, stray);
    EXPECT_EQ(Json::toString(t.node), "[\"h\",2,8,7]");
    Json::deleteTree(stray);

    // Walk both ways: every next has a prev pointing back.
    int count = 0;
    for (JsonNode* c = t.node->child; c; c = c->next, ++count) {
        if (c->next) {
            EXPECT_EQ(c->next->prev, c);
        } else {
            EXPECT_EQ(t.node->lastChild, c);
        }
    }
    EXPECT_EQ(count, 4);

    while (Json::arraySize(t.node)) Json::deleteFromArray(t.node, 0);
    // Once the last element is gone the array has to be back in its empty state, tail included,
    // because the next append starts from it.
    EXPECT_EQ(t.node->child, nullptr);
    Json::addToArray(t.node, Json::createNumber(1));
    // Adding null is ignored, so the result of a failed create call can be passed on without a
    // check.
    Json::addToArray(t.node, nullptr);
    EXPECT_EQ(Json::toString(t.node), "[1]");
}

TEST(JsonTree, AddToObjectRenamesAndAllowsDuplicates) {
    Tree t(Json::createObject());
    JsonNode* item = Json::createNumber(1);
    Json::addToObject(t.node, "old", item);
    Json::detachFromObject(t.node, "old");
    // Adding the node again replaces the name old that it still carries from the first time.
    Json::addToObject(t.node, "a", item);
    // No check for an existing name: both members are kept and printed in the order of adding, and
    // a lookup finds the first.
    Json::addToObject(t.node, "a", Json::createNumber(2));
    Json::addToObject(t.node, "a", nullptr);
    EXPECT_EQ(Json::toString(t.node), "{\"a\":1,\"a\":2}");
}

TEST(JsonTree, ReferencesShareAndAreNotOwned) {
    JsonNode* target = Json::parse("{\"list\":[1,2],\"s\":\"text\"}");
    Tree holder(Json::createObject());
    // The reference is a node of its own with its own name, ref instead of list, but it points at
    // the target's children. The target therefore has to live at least as long as the reference is
    // used.
    Json::addReferenceToObject(holder.node, "ref", Json::objectItem(target, "list"));
    Json::addReferenceToArray(Json::objectItem(holder.node, "ref"), nullptr);
    JsonNode* arr = Json::createArray();
    Json::addReferenceToArray(arr, Json::objectItem(target, "s"));
    Json::addToObject(holder.node, "arr", arr);
    EXPECT_EQ(Json::toString(holder.node), "{\"ref\":[1,2],\"arr\":[\"text\"]}");
    JsonNode* ref = Json::objectItem(holder.node, "ref");
    // The flag is combined with the ordinary type in one field, so it has to be tested with a
    // mask; comparing the whole field with a plain type would fail for references.
    EXPECT_TRUE(ref->type & JSON_IS_REFERENCE);
    EXPECT_EQ(ref->child, Json::objectItem(target, "list")->child);

    Tree copy(Json::duplicate(holder.node, true));
    // A deep duplicate copies the shared children and drops the flag, so the copy owns all its
    // nodes and doesn't depend on the target any more.
    EXPECT_FALSE(Json::objectItem(copy.node, "ref")->type & JSON_IS_REFERENCE);
    EXPECT_NE(Json::objectItem(copy.node, "ref")->child, ref->child);

    // Deleting a reference frees only the reference node. If the children or the text went with
    // it, the print below would read freed memory and the final deleteTree would free them twice.
    Json::deleteFromObject(holder.node, "ref");
    Json::deleteFromObject(holder.node, "arr");
    EXPECT_EQ(Json::toString(target), "{\"list\":[1,2],\"s\":\"text\"}");
    Json::deleteTree(target);
}

TEST(JsonTree, DuplicateWithAndWithoutChildren) {
    Tree t(Json::parse("{\"a\":[1,{\"b\":\"c\"}],\"d\":2.5}"));
    Tree deep(Json::duplicate(t.node, true));
    EXPECT_EQ(Json::toString(deep.node), Json::toString(t.node));
    // Without children the copy still keeps its type and name, here an empty array called a.
    Tree flat(Json::duplicate(Json::objectItem(t.node, "a"), false));
    EXPECT_EQ(Json::toString(flat.node), "[]");
    EXPECT_EQ(flat.node->name, std::string("a"));
    EXPECT_EQ(Json::duplicate(nullptr, true), nullptr);
}

TEST(JsonTree, BuildingLongArraysAppendsAtTheTail) {
    Tree t(Json::createArray());
    // Each append goes through lastChild. Walking from the head instead would take about 200000
    // squared over 2, or 2 * 10^10 steps in total.
    for (int i = 0; i < 200000; ++i) Json::addToArray(t.node, Json::createNumber(i));
    EXPECT_EQ(Json::arraySize(t.node), 200000);
    EXPECT_EQ(t.node->lastChild->valueint, 199999);
    EXPECT_EQ(t.node->child->prev, nullptr);
}

// White space and comments go only outside strings, where an escaped quote doesn't end the string.
// Input that stops early is handled too: an open comment swallows the rest, an open string keeps
// its spaces, and a backslash as the last character must not lead past the terminator.
TEST(JsonMinify, CommentsWhiteSpaceAndStrings) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" { \"a b\" : 1 }\r\n", "{\"a b\":1}"},
        {"[1, // one\n2]", "[1,2]"},
        {"[1 /* x */, 2]", "[1,2]"},
        {"[/*/ 1]", "[1]"},  // the closing pair may reuse the opening '*'
        {"a/b", "a/b"},
        {"\"x \\\" // y\" z", "\"x \\\" // y\"z"},
        {"\"open \\", "\"open \\"},
        {"/* unfinished", ""},
        {"\"unfinished  ", "\"unfinished  "},
    };
    for (const Case& c : cases) {
        // minify writes into its argument and string literals can't be modified, so each case is
        // copied, with its terminator included because that is how minify finds the end.
        std::vector<char> buffer(c.in, c.in + std::strlen(c.in) + 1);
        Json::minify(buffer.data());
        EXPECT_STREQ(buffer.data(), c.out) << c.in;
    }
}

// Counts blocks through the hooks; every one allocated is given back.
int liveBlocks = 0;
void* countingAllocate(size_t size) {
    ++liveBlocks;
    return std::malloc(size);
}
void countingFree(void* p) {
    --liveBlocks;
    std::free(p);
}
// Acts as memory that has run out from the very first request.
void* failingAllocate(size_t) { return nullptr; }

TEST(JsonHooks, EveryBlockGoesThroughTheHooks) {
    // The hooks and the block counter apply to the whole process, so the test goes through
    // runForked and can't affect tests that rely on malloc and free.
    testing_support::runForked([] {
        JsonHooks h{countingAllocate, countingFree};
        Json::setHooks(&h);
        JsonNode* t = Json::parse("{\"a\":[1,2.5,\"x\",{\"b\":null}],\"c\":\"\\u00e9\"}");
        ASSERT_NE(t, nullptr);
        char* printed = Json::print(t, true);
        ASSERT_NE(printed, nullptr);
        // The text came from the counting hook and has to go back the same way; std::free would
        // release it but leave the count at 1.
        countingFree(printed);
        JsonNode* copy = Json::duplicate(t, true);
        Json::addReferenceToObject(t, "r", copy);
        EXPECT_EQ(Json::toString(t).empty(), false);
        // The tree goes before the copy it refers to. The copy is only referenced, so it survives
        // this call and needs the deleteTree of its own that follows.
        Json::deleteTree(t);
        Json::deleteTree(copy);
        EXPECT_EQ(liveBlocks, 0);

        JsonHooks failing{failingAllocate, nullptr};
        Json::setHooks(&failing);
        EXPECT_EQ(Json::parse("[1]"), nullptr);
        EXPECT_EQ(Json::getErrorPosition(), nullptr);  // no position for no memory
        EXPECT_EQ(Json::createObject(), nullptr);
        // Passing null brings the default allocation back, as the successful parse below shows.
        Json::setHooks(nullptr);
        JsonNode* ok = Json::parse("[1]");
        EXPECT_NE(ok, nullptr);
        Json::deleteTree(ok);
    });
}

TEST(JsonHooks, FailedAllocationsLeaveNoTreeAndNoLeak) {
    // Fail the n-th allocation for every n: parse, print and duplicate give
    // null or a whole result, never a partial tree, and nothing leaks.
    testing_support::runForked([] {
        // Static so that the allocation hook, a plain function pointer without captures, can reach
        // it.
        static int budget = 0;
        struct Limited {
            static void* allocate(size_t size) {
                // With a budget of 3 the first three requests succeed and the fourth gets null.
                // The counter then keeps falling, so every later request fails as well. A refused
                // request is not counted as a live block.
                if (budget-- <= 0) return nullptr;
                ++liveBlocks;
                return std::malloc(size);
            }
        };
        JsonHooks h{Limited::allocate, countingFree};
        Json::setHooks(&h);
        const char* text = "{\"a\":[1,\"two\",{\"b\":[true]}],\"c\":\"d\"}";
        for (int n = 0; n < 40; ++n) {
            budget = n;
            JsonNode* t = Json::parse(text);
            if (t) {
                // Filled up again because the parse has used some of it; print, and duplicate
                // further down, thus each meet the same limit from their first allocation.
                budget = n;
                char* p = Json::print(t, false);
                if (p) {
                    EXPECT_STREQ(p, text);
                    countingFree(p);
                }
                budget = n;
                // duplicate may return null here, which deleteTree accepts, so no check is needed.
                Json::deleteTree(Json::duplicate(t, true));
                Json::deleteTree(t);
            }
            // Checked in every round, so a leak is reported with the allocation count that causes
            // it.
            EXPECT_EQ(liveBlocks, 0) << n;
        }
        Json::setHooks(nullptr);
    });
}

}  // namespace
