// Readers, writers and log forms of LightPagination and LightRange.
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
    return LightPagination(Json::getInt(node, "start", 0), Json::getInt(node, "count", 0));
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

int64_t LightRange::length() const {
    if (start < 0 || end < start) return -1;
    return end - start + 1;
}

bool LightRange::isEndBeforeStart() const { return start >= 0 && end >= 0 && end < start; }

LightRange LightRange::resolve(int64_t contentLength) const {
    if (contentLength < 0) {
        throw invalid_argument_exception("Negative length: " + std::to_string(contentLength));
    }
    if (start < 0 && contentLength > 0) {
        if (end >= contentLength) return LightRange(0, contentLength - 1);
        return LightRange(contentLength - end, contentLength - 1);
    }
    if (start >= 0 && start < contentLength) {
        if (end >= 0 && end < contentLength) return *this;
        return LightRange(start, contentLength - 1);
    }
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
