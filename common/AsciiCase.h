// Comparison of codes, locations and paths ignoring case: byte by byte with
// only the ASCII letters folded, independent of the locale. Texts of
// different lengths are never equal.
#pragma once

#include <string>

namespace tov_shared {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool asciiEqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::string::size_type i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

inline std::string asciiToLower(std::string text) {
    for (char& c : text) c = asciiLower(c);
    return text;
}

}  // namespace tov_shared
