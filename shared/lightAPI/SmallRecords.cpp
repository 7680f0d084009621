// Readers, writers and log forms of LightPagination and LightRange.
#include <cstdint>
#include <sstream>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/LightPagination.h"
#include "shared/lightAPI/LightRange.h"

namespace tov_shared {

LightPagination LightPagination::fromJSON(const std::string& text) {
    const JsonTree tree = parseTree(text);
    return fromJSON(tree.get());
}

LightPagination LightPagination::fromJSON(const JsonNode* node) {
    // An absent "count" becomes 0, which window takes as no limit, so an object with only "start"
    // asks for everything from there on.
    return LightPagination(Json::getInt(node, "start", 0), Json::getInt(node, "count", 0));
}

// Gives the half-open window [first, end): start 10, count 5, total 100 gives 10 to 15. On false,
// first and end are left untouched.
bool LightPagination::window(int64_t total, int64_t& first, int64_t& end) const {
    // start and total are checked first: then total - start and start +
    // count (a count below total - start) stay within 64 bits.
    if (start < 0 || total < 0) return false;
    int64_t last = total;
    if (count != 0 && count < total - start) last = start + count;
    // Catches a start past the total and a negative count. A start equal to the total passes and
    // gives an empty window.
    if (last < start) return false;
    first = start;
    end = last;
    return true;
}

std::string LightPagination::toJSON() const {
    JsonNode* object = Json::createObject();
    Json::addToObject(object, "start", Json::createNumber(start));
    Json::addToObject(object, "count", Json::createNumber(count));
    return printTree(object);
}

std::ostream& operator<<(std::ostream& os, const LightPagination& pagination) {
    return os << "LightPagination: start=" << pagination.getStart()
              << ", count=" << pagination.getCount();
}

// Both ends are inclusive, so 0 to 99 is 100 bytes. A negative start or a reversed range gives -1.
int64_t LightRange::length() const {
    if (start < 0 || end < start) return -1;
    int64_t count = 0;
    // Overflows only for 0 to INT64_MAX, the very range for which hasLength() is false; ask that
    // first to avoid the exception.
    if (__builtin_add_overflow(end - start, 1, &count)) {
        throw invalid_argument_exception("Range length out of bounds: start=" + std::to_string(start) +
                                         ", end=" + std::to_string(end));
    }
    return count;
}

bool LightRange::hasLength() const { return !(start == 0 && end == INT64_MAX); }

// Negative values act as markers, not offsets, so 5 to -1 is not reversed, while 5 to 3 is.
bool LightRange::isEndBeforeStart() const { return start >= 0 && end >= 0 && end < start; }

LightRange LightRange::resolve(int64_t contentLength) const {
    if (contentLength < 0) {
        throw invalid_argument_exception("Negative length: " + std::to_string(contentLength));
    }
    // With a negative start, end counts bytes back from the content's end: 1000 bytes and end 200
    // give 800 to 999. An end of at least the whole length gives everything.
    if (start < 0 && contentLength > 0) {
        if (end >= contentLength) return LightRange(0, contentLength - 1);
        // An end of 0 or below starts the range at or past the content's
        // end; one too far below to count from stops at the largest offset.
        int64_t first = 0;
        if (__builtin_sub_overflow(contentLength, end, &first)) first = INT64_MAX;
        return LightRange(first, contentLength - 1);
    }
    if (start >= 0 && start < contentLength) {
        if (end >= 0 && end < contentLength) return *this;
        // A negative or too large end is cut to the last byte: 10 to -1 on 100 bytes becomes 10 to
        // 99.
        return LightRange(start, contentLength - 1);
    }
    // Starting at 0 in empty content is an ordinary case and logged as information; a start past
    // the content, or a negative one on empty content, gets the warning below.
    if (start == 0 && contentLength == 0) {
        ZLOG_INFO << "Empty range created for 0 length";
        return LightRange();
    }
    ZLOG_WARNING << "Invalid range=" << *this << " for content length=" << contentLength;
    return LightRange();
}

LightRange LightRange::fromJSON(const std::string& text) {
    const JsonTree tree = parseTree(text);
    return fromJSON(tree.get());
}

LightRange LightRange::fromJSON(const JsonNode* node) {
    int64_t first = Json::getInt(node, "start", 0);
    int64_t last = Json::getInt(node, "end", -1);
    // The values read so far serve as defaults, so "posStart" and "posEnd" win over "start" and
    // "end" when present. With none of them the range is 0 to -1, which resolve turns into the
    // whole of any non-empty content.
    first = Json::getInt(node, "posStart", first);
    last = Json::getInt(node, "posEnd", last);
    return LightRange(first, last);
}

std::string LightRange::toJSON() const {
    JsonNode* object = Json::createObject();
    Json::addToObject(object, "start", Json::createNumber(start));
    Json::addToObject(object, "end", Json::createNumber(end));
    return printTree(object);
}

std::ostream& operator<<(std::ostream& os, const LightRange& range) {
    return os << "LightRange: start=" << range.getStart() << ", end=" << range.getEnd();
}

}  // namespace tov_shared
