// Ownership of a parsed or built JSON tree for the protocol records: the
// tree is deleted on every exit path, exceptions included.
#pragma once

#include <memory>
#include <string>

#include "common/Json.h"

namespace tov_shared {

struct JsonTreeDeleter {
    void operator()(JsonNode* node) const { Json::deleteTree(node); }
};
using JsonTree = std::unique_ptr<JsonNode, JsonTreeDeleter>;

// Null for text that is not JSON: every lookup on it then gives its default.
inline JsonTree parseTree(const std::string& text) { return JsonTree(Json::parse(text)); }

// Unformatted text of a newly built tree, which is freed.
inline std::string printTree(JsonNode* node) {
    const JsonTree tree(node);
    return Json::toString(tree.get());
}

// The member when it is an object (or, for arrays, an array); else null.
inline JsonNode* objectMember(const JsonNode* node, const std::string& name) {
    JsonNode* item = Json::getItem(node, name);
    return item && (item->type & 0xFF) == JSON_OBJECT ? item : nullptr;
}
inline JsonNode* arrayMember(const JsonNode* node, const std::string& name) {
    JsonNode* item = Json::getItem(node, name);
    return item && (item->type & 0xFF) == JSON_ARRAY ? item : nullptr;
}

}  // namespace tov_shared
