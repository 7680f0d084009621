// Numbers in DIDL-Lite and SOAP replies: an optional sign, then decimal
// digits only, within the 64-bit range. Anything else is not a number.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tov_shared {

inline bool parseSignedDecimal(const std::string& text, int64_t& out) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) return false;
    // Accumulated negatively: the range's low end has no positive twin.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min()) return false;
        value = -value;
    }
    out = value;
    return true;
}

}  // namespace tov_shared
