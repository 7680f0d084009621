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
