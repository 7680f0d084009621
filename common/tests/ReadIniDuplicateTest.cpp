/*
 * Feeds INI text to read_ini_dup and checks the property tree it fills or the error it throws.
 * Good input goes through a helper that parses into a fresh tree, and a second helper flattens the
 * top-level names to show their order. Bad input comes from a table of text, message and line, and
 * the last test calls the overload that takes a file name.
 */
#include "common/ReadIniDuplicate.h"
#include "common/tests/CaseNames.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pt = boost::property_tree;
using pt::ini_parser::ini_parser_error;
using pt::ini_parser::read_ini_dup;

namespace {

pt::ptree readText(const std::string& text) {
    std::istringstream in(text);
    pt::ptree tree;
    read_ini_dup(in, tree);
    return tree;
}

// Top-level keys are children of the root just as sections are, so "top = 1" also appears, as
// [top].
std::string sectionNames(const pt::ptree& tree) {
    std::string names;
    for (const auto& child : tree) names += "[" + child.first + "]";
    return names;
}

// The second [Public] adds "read only" to the first, so the section keeps its place before [data].
// A semicolon starts a comment at the start of a line but not inside a value.
TEST(ReadIniDuplicate, RepeatedSectionReopensFirstAndRepeatedKeyKeepsFirstValue) {
    auto tree = readText(
        "; comment\n"
        "# another\n"
        "[global]\n"
        "  workgroup = WG  \n"
        "[Public]\n"
        "path = /srv/public\n"
        "path = /srv/other\n"
        "[data]\n"
        "path = /srv/data\n"
        "[Public]\n"
        "read only = yes ; not a comment\n");
    EXPECT_EQ(sectionNames(tree), "[global][Public][data]");
    EXPECT_EQ(tree.get<std::string>("Public.path"), "/srv/public");
    EXPECT_EQ(tree.get<std::string>("Public.read only"), "yes ; not a comment");
    EXPECT_EQ(tree.get<std::string>("global.workgroup"), "WG");
}

// [empty] is followed by another section and [last] by the end of input, so dropping is checked in
// both places.
TEST(ReadIniDuplicate, SectionsWithoutKeysAreDroppedAndTopLevelKeysKept) {
    auto tree = readText("top = 1\n[empty]\n[full]\nk=v\n[last]\n");
    EXPECT_EQ(sectionNames(tree), "[top][full]");
    EXPECT_EQ(tree.get<std::string>("top"), "1");
}

TEST(ReadIniDuplicate, HeaderTextAfterBracketIsIgnored) {
    auto tree = readText("[ name ] trailing\nk = v\n");
    EXPECT_EQ(tree.get<std::string>("name.k"), "v");
}

struct BadInput {
    const char* text;
    const char* message;
    unsigned long line;
};

class ReadIniDuplicateErrors : public ::testing::TestWithParam<BadInput> {};

// The tree is filled beforehand to show that a failed read adds nothing, even when a valid key
// such as "path" was parsed before the bad line.
TEST_P(ReadIniDuplicateErrors, FailWithMessageAndLineAndLeaveTreeAlone) {
    pt::ptree tree;
    tree.put("keep", "me");
    std::istringstream in(GetParam().text);
    try {
        read_ini_dup(in, tree);
        FAIL() << "no error";
    } catch (const ini_parser_error& e) {
        EXPECT_EQ(e.message(), GetParam().message);
        EXPECT_EQ(e.line(), GetParam().line);
    }
    EXPECT_EQ(tree.get<std::string>("keep"), "me");
    EXPECT_EQ(tree.size(), 1u);
}

// In the last row the trailing backslash does not continue the value, so "/b" is read as a line of
// its own and fails there.
INSTANTIATE_TEST_SUITE_P(Cases, ReadIniDuplicateErrors,
                         ::testing::Values(BadInput{"[open\n", "unmatched '['", 1},
                                           BadInput{"[s]\n\nno equals\n", "'=' character not found in line", 3},
                                           BadInput{"[s]\n= value\n", "key expected", 2},
                                           BadInput{"[s]\npath = /a \\\n  /b\n", "'=' character not found in line", 3}),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                             // Two rows share a message, and gtest needs unique case names, so the
                             // message alone would not do.
                             return tov_shared::testing_support::numberedCaseName(
                                 info, [](const BadInput& c) { return std::string(c.message); });
                         });

TEST(ReadIniDuplicate, FileFormReportsMissingFileAndFileName) {
    pt::ptree tree;
    try {
        read_ini_dup("/nonexistent/dir/smb.conf", tree);
        FAIL() << "no error";
    } catch (const ini_parser_error& e) {
        EXPECT_EQ(e.message(), "cannot open file");
        EXPECT_EQ(e.filename(), "/nonexistent/dir/smb.conf");
        // No line had been read when the open failed, hence 0.
        EXPECT_EQ(e.line(), 0u);
    }
}

}  // namespace
