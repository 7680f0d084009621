/*
 * Checks the static text helpers of StringTools, mostly with tables that pair an input with its
 * expected result. The tests share no state and can run in any order. Each loop prints the input
 * of a failing row, since the row number is not shown. The edge rows (empty text, missing
 * partners, limits of a range) fix behaviour that callers may rely on, so a change to a helper
 * should be weighed against them.
 */
#include "common/StringTools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tov_shared::StringTools;

namespace {

struct ReplaceCase {
    std::string text, search, replacement, expected;
};

TEST(StringToolsTest, ReplaceAllScansWithoutOverlapsOrRescanning) {
    // In the first row "aa" matches at 0 and the scan goes on at 2, where a single "a" is left:
    // "ba". An empty search text matches nothing and leaves the input as it was.
    const ReplaceCase cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"a-b-c", "-", "--", "a--b--c"},  // replacement holds search: not replaced again
        {"abc", "", "x", "abc"},
        {"", "a", "x", ""},
        {"pw pw", "pw", "<masked>", "<masked> <masked>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringTools::replaceAll(c.text, c.search, c.replacement), c.expected) << c.text;
    }
}

TEST(StringToolsTest, IntToStringInAnyRadix) {
    // Digits above 9 are capital letters and the sign stands before the magnitude: 171 = 10 * 16 +
    // 11 gives "-AB". INT32_MIN is listed because its magnitude does not fit in an int32_t. Radix
    // 1 and 37 lie just outside the range and give an empty string.
    struct Case {
        int32_t value;
        int radix;
        std::string expected;
    } cases[] = {
        {-171, 16, "-AB"},  {INT32_MIN, 10, "-2147483648"}, {0, 2, "0"},
        {35, 36, "Z"},      {5, 2, "101"},                  {7, 1, ""},
        {7, 37, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringTools::intToString(c.value, c.radix), c.expected) << c.value << "/" << c.radix;
    }
}

TEST(StringToolsTest, UnquoteRemovesOnlyAnOpeningQuoteAndItsPartner) {
    // Without an opening quote nothing is removed, so a closing one stays. A closing quote goes
    // only if it is the same character as the opening one.
    const std::pair<std::string, std::string> cases[] = {
        {"'abc'", "abc"}, {"\"abc", "abc"}, {"abc\"", "abc\""}, {"\"", ""},
        {"\"abc'", "abc'"}, {"", ""},     {"\"\"", ""},
    };
    for (const auto& c : cases) {
        // A copy, because unquote changes its argument as well as returning the result; both are
        // checked.
        std::string text = c.first;
        EXPECT_EQ(StringTools::unquote(text), c.second) << c.first;
        EXPECT_EQ(text, c.second) << "changed in place: " << c.first;
    }
}

TEST(StringToolsTest, Utf8ValidationFollowsItsStructureRules) {
    // The surrogate limit lies between two neighbours: ED 9F BF is U+D7FF and passes, ED A0 80 is
    // U+D800 and fails.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xED\x9F\xBF", true},           // last code point before the surrogates
        {"\xED\xA0\x80", false},          // encoded surrogate
        {"\xC0\x80", true},               // overlong forms pass
        {"ab\xE2", false},                // ends inside a sequence
        {"\xF8\x88\x80\x80\x80", false},  // five-byte lead
        {"\xF4\x90\x80\x80", true},       // above U+10FFFF passes
        {"\x80", false},                  // continuation as lead
        {"\xE2\x82\xAC", true},           // euro sign
        {"\xE2\x28\xA1", false},          // bad continuation
    };
    for (const auto& c : cases) {
        // Shown as hex, since malformed bytes would not print readably.
        EXPECT_EQ(StringTools::isValidUtf8(c.first), c.second) << StringTools::toHexList(c.first.data(), c.first.size());
    }
}

TEST(StringToolsTest, ParseBoolWholeWordsIgnoringCase) {
    // In the first five rows the default is the opposite of the expected value, so the answer must
    // come from the word. In the other five the two are equal.
    const struct {
        std::string text;
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"YES", false, true}, {"True", false, true}, {"y", false, true},  {"N", true, false},
        {"false", true, false}, {"1", true, true},  {"on", false, false}, {"", true, true},
        {"yess", false, false}, {"ye", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringTools::parseBool(c.text, c.defaultValue), c.expected) << "'" << c.text << "'";
    }
}

TEST(StringToolsTest, SplitQuotedKeepsQuotedDelimitersAndSkipsEmptyFields) {
    // The quotes stay in the field, so a caller that wants bare text has to remove them. Empty
    // fields vanish, so an index in the result is not a column number.
    EXPECT_EQ(StringTools::splitQuoted("a,\"b,c\",,d", ','),
              (std::vector<std::string>{"a", "\"b,c\"", "d"}));
    EXPECT_TRUE(StringTools::splitQuoted("", ',').empty());
    EXPECT_EQ(StringTools::splitQuoted(",x,", ','), (std::vector<std::string>{"x"}));
}

TEST(StringToolsTest, SplitTrimsTokensAndDropsEmptyOnes) {
    EXPECT_EQ(StringTools::split(" a , ,b ", ","), (std::vector<std::string>{"a", "b"}));
    // The second argument is a set of single delimiters, not one string: both ';' and the space
    // split.
    EXPECT_EQ(StringTools::split("a;b c", "; "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(StringTools::split("\t x \n", ","), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(StringTools::splitList("").empty());
    EXPECT_EQ(StringTools::splitList("/etc/smb.conf, /etc/samba/smb.conf"),
              (std::vector<std::string>{"/etc/smb.conf", "/etc/samba/smb.conf"}));
}

TEST(StringToolsTest, SmallConversions) {
    const unsigned char bytes[] = {0x0A, 0xBC};
    EXPECT_EQ(StringTools::toHexList(bytes, 2), "0a, bc");
    EXPECT_EQ(StringTools::toHexList(bytes, 0), "");
    std::string path = "a/b/c";
    StringTools::toBackslashes(path);
    EXPECT_EQ(path, "a\\b\\c");
    // With duplicates the first index is returned. Only whole elements match, so "bb" does not
    // count as "b".
    EXPECT_EQ(StringTools::indexOf("b", {"a", "b", "b"}), 1);
    EXPECT_EQ(StringTools::indexOf("b", {"bb", "a"}), -1);
    EXPECT_EQ(StringTools::boolToString(true), "true");
    EXPECT_EQ(StringTools::boolToString(false), "false");
}

TEST(StringToolsTest, ToFileURL) {
    // A drive path has its backslashes turned into slashes. An empty path leaves just the prefix
    // with its three slashes, and a relative one is put straight after it.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/a b", "file://home/a%20b"},
        {"C:\\dir\\x", "file:///C:/dir/x"},
        {"", "file:///"},
        {"rel/x", "file:///rel/x"},
    };
    for (const auto& c : cases) {
        std::string path = c.first;
        EXPECT_EQ(StringTools::toFileURL("file", path), c.second) << c.first;
    }
}

}  // namespace
