// A byte range within a content, end inclusive. A negative start asks for
// the last `end` bytes; the default {0, -1} is the whole content.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tov_shared {

struct JsonNode;

class LightRange {
public:
    LightRange() = default;
    LightRange(int64_t start, int64_t end) : start(start), end(end) {}

    int64_t getStart() const { return start; }
    int64_t getEnd() const { return end; }

    // -1 for a last-bytes range and for an end before the start. Throws
    // invalid_argument_exception for {0, INT64_MAX}, whose length does not
    // fit (hasLength tells it beforehand).
    int64_t length() const;
    bool hasLength() const;
    // The range fitted to a content of the given length; invalid ranges give
    // {0, -1} with a WARNING. Throws invalid_argument_exception
    // "Negative length: <n>" for a negative length.
    LightRange resolve(int64_t contentLength) const;
    // A range from a start of 0 or more to an end of 0 or more before it,
    // which the download and upload commands refuse. Open ends (-1) and
    // last-bytes ranges (negative start) are not such ranges.
    bool isEndBeforeStart() const;

    // "start"/"end", overridden by "posStart"/"posEnd" when present.
    static LightRange fromJSON(const std::string& text);
    static LightRange fromJSON(const JsonNode* node);
    std::string toJSON() const;

private:
    int64_t start = 0;
    int64_t end = -1;
};

std::ostream& operator<<(std::ostream& os, const LightRange& range);

}  // namespace tov_shared
