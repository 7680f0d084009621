/*
 * Implements the text helpers as single passes over the string, without shared state of their own.
 * Trimming and the boolean words follow the global C++ locale, while the other helpers compare
 * plain bytes. The list splitters drop empty fields, so a result's position in the list need not
 * match its field number in the text.
 */
#include "common/StringTools.h"

#include <locale>

namespace tov_shared {

namespace {

bool isLocaleSpace(char c) { return std::isspace(c, std::locale()); }

std::string trimLocale(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isLocaleSpace(text[begin])) ++begin;
    while (end > begin && isLocaleSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Only text is converted, so upperWord must already be in capitals. The end of upperWord is tested
// before each comparison, which stops a longer text from reading past it: "YES" against "Y" fails
// at index 1. The final test rejects a text that is only a prefix of the word.
bool equalsUpper(const std::string& text, const char* upperWord) {
    const std::locale loc;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if (upperWord[i] == '\0') return false;
        if (std::toupper(text[i], loc) != upperWord[i]) return false;
    }
    return upperWord[i] == '\0';
}

}  // namespace

std::string StringTools::replaceAll(const std::string& text, const std::string& search,
                                    const std::string& replacement) {
    if (text.empty() || search.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(search, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += replacement;
        // Continuing behind the hit keeps matches from overlapping: replacing "aa" by "b" in "aaa"
        // gives "ba". It also ends the loop when the replacement contains the search text.
        pos = hit + search.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string StringTools::boolToString(bool value) { return value ? "true" : "false"; }

std::string StringTools::intToString(int32_t value, int radix) {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (radix < 2 || radix > 36) return std::string();
    if (value == 0) return "0";
    // Work in 64 bits so the most negative value has a magnitude.
    int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    std::string digits;
    while (magnitude > 0) {
        // Remainders come lowest digit first, so each is put in front. For -255 in radix 16 this
        // yields "F", then "FF", and the sign is added last: "-FF".
        digits.insert(digits.begin(), kDigits[magnitude % radix]);
        magnitude /= radix;
    }
    if (value < 0) digits.insert(digits.begin(), '-');
    return digits;
}

std::string StringTools::toFileURL(const std::string& scheme, std::string& path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    path = replaceAll(path, " ", "%20");
    // Tested after the backslashes were converted, so a path that began with a backslash takes
    // this branch too.
    if (!path.empty() && path[0] == '/') {
        path = scheme + ":/" + path;
    } else {
        path = scheme + ":///" + path;
    }
    return path;
}

void StringTools::toBackslashes(std::string& text) {
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
}

std::string StringTools::unquote(std::string& text) {
    if (text.empty()) return text;
    const char quote = text[0];
    if (quote == '"' || quote == '\'') {
        text.erase(0, 1);
        // The emptiness test covers a text that was a single quote character. A different closing
        // quote stays: "a' loses only its first character.
        if (!text.empty() && text.back() == quote) text.pop_back();
    }
    return text;
}

// Exact, case-sensitive comparison; with duplicates the first index is returned, and -1 when
// nothing matches.
int StringTools::indexOf(const std::string& text, const std::vector<std::string>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) return static_cast<int>(i);
    }
    return -1;
}

std::string StringTools::toHexList(const void* bytes, size_t count) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0x0F];
    }
    return out;
}

bool StringTools::isValidUtf8(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    int i = 0;
    while (i < length) {
        const unsigned char lead = s[i];
        int continuation;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            continuation = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            continuation = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            continuation = 3;
        } else {
            // Reached by a stray continuation byte (80 to BF) or a lead of F8 and above.
            return false;
        }
        // ED A0 to ED BF would encode surrogates. ED 9F passes, since 9F masked with E0 is 80, not
        // A0.
        if (lead == 0xED && i + 1 < length && (s[i + 1] & 0xE0) == 0xA0) return false;
        for (int k = 1; k <= continuation; ++k) {
            // The length test comes first, so a sequence cut off at the end of the text is
            // rejected without reading beyond it. E2 82 AC needs two continuation bytes and
            // advances i by three.
            if (i + k >= length || (s[i + k] & 0xC0) != 0x80) return false;
        }
        i += continuation + 1;
    }
    return true;
}

// The text is not trimmed, so " yes" with a leading blank gives the default value, as does an
// empty text.
bool StringTools::parseBool(const std::string& text, bool defaultValue) {
    if (equalsUpper(text, "TRUE") || equalsUpper(text, "YES") || equalsUpper(text, "Y")) return true;
    if (equalsUpper(text, "FALSE") || equalsUpper(text, "NO") || equalsUpper(text, "N")) return false;
    return defaultValue;
}

std::vector<std::string> StringTools::splitQuoted(const std::string& text, char delimiter) {
    std::vector<std::string> fields;
    size_t start = 0;
    size_t length = 0;
    bool inQuotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Quotes count towards the length and so stay in the field: a,"b,c",,d split at the comma
        // gives a, "b,c" and d. After an unclosed quote the rest of the text is one field.
        if (c == '"') {
            inQuotes = !inQuotes;
            ++length;
        } else if (c == delimiter && !inQuotes) {
            if (length > 0) fields.push_back(text.substr(start, length));
            start = i + 1;
            length = 0;
        } else {
            ++length;
        }
    }
    if (length > 0) fields.push_back(text.substr(start, length));
    return fields;
}

std::vector<std::string> StringTools::split(const std::string& text, const std::string& separators) {
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = separators.empty() ? std::string::npos : text.find_first_of(separators, pos);
        // Replacing npos by the text size also ends the loop: pos becomes size + 1, whereas npos +
        // 1 would wrap to 0 and start over. With no separators the whole text is one token.
        if (end == std::string::npos) end = text.size();
        if (end > pos) {
            std::string token = trimLocale(text.substr(pos, end - pos));
            // Tested again after trimming, since a field of blanks only becomes empty here: " a
            // ;b, ," split at ";," gives "a" and "b".
            if (!token.empty()) tokens.push_back(token);
        }
        pos = end + 1;
    }
    return tokens;
}

std::vector<std::string> StringTools::splitList(const std::string& text) { return split(text, ","); }

}  // namespace tov_shared
