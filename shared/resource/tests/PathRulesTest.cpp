// The names a new file or folder may take.
#include <gtest/gtest.h>

#include <string>

#include "shared/resource/PathRules.h"

namespace tov_shared {
namespace {

// Compares isLegalName with a table of verdicts: one or two dots are refused but three are a name,
// and a slash is refused wherever it stands.
TEST(PathRulesTest, NewNamesNameOneEntryOfTheirFolder) {
    struct Case {
        std::string name;
        bool legal;
    };
    // The explicit length 3 keeps the NUL inside the last name.
    const Case cases[] = {
        {"report.txt", true},   {".hidden", true},       {"...", true},
        {"a b\tc", true},       {"", false},             {".", false},
        {"..", false},          {"a/b", false},          {"/", false},
        {"../x", false},        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.legal, path_rules::isLegalName(c.name)) << path_rules::printable(c.name);
    }
}

}  // namespace
}  // namespace tov_shared
