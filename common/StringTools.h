// Stateless text helpers on 8-bit strings: replacement, radix conversion,
// quote removal, UTF-8 validation, boolean words and list splitting.
// Only toFileURL, toBackslashes and unquote change their argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tov_shared {

class StringTools {
public:
    StringTools() = delete;

    // Every occurrence of search, scanned left to right without overlaps;
    // inserted text is not scanned again. Empty search or text: a copy.
    static std::string replaceAll(const std::string& text, const std::string& search,
                                  const std::string& replacement);
    static std::string boolToString(bool value);
    // Digits "0-9A-Z"; an empty text for a radix outside 2..36.
    static std::string intToString(int32_t value, int radix);
    // Turns path into its URL form (backslashes to "/", blanks to "%20") and
    // returns it: scheme + ":/" + path for a path starting with "/", else
    // scheme + ":///" + path.
    static std::string toFileURL(const std::string& scheme, std::string& path);
    static void toBackslashes(std::string& text);
    // Removes one leading quote (double or single) and the matching closing
    // one when present; returns a copy of the changed text.
    static std::string unquote(std::string& text);
    static int indexOf(const std::string& text, const std::vector<std::string>& list);
    // "0a, bc" for the bytes 0x0A 0xBC.
    static std::string toHexList(const void* bytes, size_t count);
    // Structure check only: overlong forms and values above U+10FFFF pass,
    // encoded UTF-16 surrogates (ED A0..BF) do not.
    static bool isValidUtf8(const std::string& text);
    // "true"/"yes"/"y" and "false"/"no"/"n", ignoring case; else defaultValue.
    static bool parseBool(const std::string& text, bool defaultValue);
    // Splits at delimiter outside double quotes; quotes stay, empty fields go.
    static std::vector<std::string> splitQuoted(const std::string& text, char delimiter);
    // Splits at any of the separator characters; tokens trimmed, empties dropped.
    static std::vector<std::string> split(const std::string& text, const std::string& separators);
    static std::vector<std::string> splitList(const std::string& text);
};

}  // namespace tov_shared
