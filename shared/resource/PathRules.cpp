/*
 * Judges path strings before they are used; the name and component checks read only the text,
 * while the confinement test also asks the file system where links lead. liesWithin passes both
 * its paths through resolved, so they are compared in one form, and an unresolvable one comes back
 * empty and counts as outside.
 */
#include "shared/resource/PathRules.h"

#include <filesystem>
#include <system_error>

namespace tov_shared {
namespace path_rules {

namespace fs = std::filesystem;

std::string resolved(const std::string& path) {
    std::error_code error;
    // Links are followed only in the part that exists, so a file yet to be created still resolves.
    const fs::path canonical = fs::weakly_canonical(fs::path(path), error);
    if (error) return std::string();
    std::string text = canonical.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool hasIllegalComponent(const std::string& path) {
    if (path.find('\0') != std::string::npos) return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        // Whole components are compared: "a/../b" is refused, "a..b" and the empty component in
        // "a//b" pass.
        if (component == "." || component == "..") return true;
        start = end + 1;
    }
    return false;
}

bool isLegalName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool liesWithin(const std::string& root, const std::string& path) {
    if (root.empty() || path.empty()) return false;
    const std::string base = resolved(root);
    const std::string target = resolved(path);
    if (base.empty() || target.empty()) return false;
    // The prefix built below would be "//" here and miss "/srv".
    if (base == "/") return target.front() == '/';
    // The added "/" keeps "/srv/data2" out of "/srv/data".
    return target == base || target.compare(0, base.size() + 1, base + "/") == 0;
}

std::string printable(const std::string& path) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so UTF-8 bytes from 0x80 up are copied unchanged instead of comparing as negative;
    // a newline becomes "\x0a".
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace path_rules
}  // namespace tov_shared
