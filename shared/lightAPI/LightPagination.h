// A window into a list: the index of its first entry and how many entries.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tov_shared {

struct JsonNode;

class LightPagination {
public:
    LightPagination() = default;
    LightPagination(int64_t start, int64_t count) : start(start), count(count) {}

    int64_t getStart() const { return start; }
    int64_t getCount() const { return count; }
    // The window [first, end) of a list of total entries: from start, count
    // entries (0: all the rest), cut at the list's end. False for a negative
    // start or count and for a start past the end.
    bool window(int64_t total, int64_t& first, int64_t& end) const;

    // "start" and "count", 0 when absent.
    static LightPagination fromJSON(const std::string& text);
    static LightPagination fromJSON(const JsonNode* node);
    std::string toJSON() const;

private:
    int64_t start = 0;
    int64_t count = 0;
};

std::ostream& operator<<(std::ostream& os, const LightPagination& pagination);

}  // namespace tov_shared
