/*
 * Reads and writes the provisioning answer as a JSON object of two texts. Both directions hold the
 * tree in a unique_ptr with TreeDeleter, so it is freed on each way out, exceptions included.
 */
#include "trigger/ProvisionWrapper.h"

#include <memory>

#include "common/Json.h"

namespace tov_shared {

namespace {

struct TreeDeleter {
    void operator()(JsonNode* node) const { Json::deleteTree(node); }
};

std::string stringMember(const JsonNode* root, const char* name) {
    const JsonNode* item = Json::getItem(root, name);
    // Only the low byte of type tells the kind, so higher bits are masked off; a null valuestring
    // must not reach the std::string constructor.
    if (!item || (item->type & 0xFF) != JSON_STRING || !item->valuestring) return std::string();
    return item->valuestring;
}

}  // namespace

ProvisionWrapper ProvisionWrapper::fromJSON(const std::string& text) {
    std::unique_ptr<JsonNode, TreeDeleter> tree(Json::parse(text));
    // Token first, then host: both are strings, so swapped arguments would still compile.
    return ProvisionWrapper(stringMember(tree.get(), "persistanceToken"),
                            stringMember(tree.get(), "persistanceHost"));
}

std::string ProvisionWrapper::toJSON() const {
    std::unique_ptr<JsonNode, TreeDeleter> tree(Json::createObject());
    Json::addToObject(tree.get(), "persistanceHost", Json::createString(host));
    Json::addToObject(tree.get(), "persistanceToken", Json::createString(entryToken));
    return Json::toString(tree.get());
}

std::ostream& operator<<(std::ostream& os, const ProvisionWrapper& wrapper) {
    return os << "ProvisionWrapper: host=" << wrapper.getHost() << ", entry token=xxxxxx";
}

}  // namespace tov_shared
