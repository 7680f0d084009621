// The kind of a root or an entry of the virtual tree: its icon for the
// service, and how the share list treats a configured entry. Written as a
// 32-bit number in records and as its name in JSON and in shares.lst.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

namespace tov_shared {

class ResourceType {
public:
    ResourceType() = delete;

    enum Value : int32_t {
        DEFAULT = 0,
        ROOT = 1,
        NETWORK = 2,
        HOME = 3,
        DOCUMENTS = 4,
        MUSIC = 5,
        PICTURES = 6,
        VIDEOS = 7,
        DOWNLOADS = 8,
        DESKTOP = 9,
        DEVICES = 10,
        SERVER = 11,
        UPNP = 12,
        MEDIA = 13,
        REPORTS = 14,
        REPORT = 15
    };

    // The name of value; "DEFAULT" for anything outside the table.
    static std::string toString(int32_t value) {
        if (value < DEFAULT || value > REPORT) return names()[DEFAULT];
        return names()[value];
    }

    // The value whose name equals the whole text in any letter case; 0
    // (DEFAULT) for every other text.
    static int32_t fromString(const std::string& text) {
        for (int32_t value = DEFAULT; value <= REPORT; ++value) {
            if (equalsIgnoreCase(text, names()[value])) return value;
        }
        return DEFAULT;
    }

private:
    static const char* const* names() {
        static const char* const table[] = {"DEFAULT",  "ROOT",      "NETWORK", "HOME",
                                            "DOCUMENTS", "MUSIC",    "PICTURES", "VIDEOS",
                                            "DOWNLOADS", "DESKTOP",  "DEVICES", "SERVER",
                                            "UPNP",      "MEDIA",    "REPORTS", "REPORT"};
        return table;
    }

    static bool equalsIgnoreCase(const std::string& text, const char* name) {
        const std::string other(name);
        if (text.size() != other.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(text[i])) != other[i]) return false;
        }
        return true;
    }
};

// The sort order asked for a folder's children: 0 "ALPHA", 1 "NATURAL".
class SortType {
public:
    SortType() = delete;

    enum Value : int32_t { ALPHA = 0, NATURAL = 1 };

    static std::string toString(int32_t value) { return value == NATURAL ? "NATURAL" : "ALPHA"; }
    static int32_t fromString(const std::string& text) {
        if (text.size() != 7) return ALPHA;
        for (size_t i = 0; i < text.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(text[i])) != "NATURAL"[i]) return ALPHA;
        }
        return NATURAL;
    }
};

}  // namespace tov_shared
