// Readable names for parameterised cases, instead of gtest's index and a dump
// of the parameter's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tov_shared {
namespace testing_support {

// A case name from any text: letters and digits kept, every run of other
// characters one '_'; "Case<index>" when nothing is left.
inline std::string caseName(const std::string& text, size_t index) {
    std::string name;
    for (unsigned char c : text) {
        if (std::isalnum(c)) name += static_cast<char>(c);
        else if (!name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "Case" + std::to_string(index) : name;
}

// Names each case after its `name` member.
struct NameMember {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return caseName(info.param.name, info.index);
    }
};

// Names each case by its position and a text that describes it, for tables
// whose texts may repeat once cleaned.
template <typename Case, typename Text>
std::string numberedCaseName(const ::testing::TestParamInfo<Case>& info, Text text) {
    return std::to_string(info.index) + "_" + caseName(text(info.param), info.index);
}

}  // namespace testing_support
}  // namespace tov_shared
