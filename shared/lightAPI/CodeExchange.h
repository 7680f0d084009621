// The translation server's answer to an activation code: the device's
// long-lived code and password. The password is a credential: the log form
// never shows it.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "common/Json.h"

namespace tov_shared {

class CodeExchange {
public:
    CodeExchange() = default;
    CodeExchange(std::string code, std::string password)
        : code(std::move(code)), password(std::move(password)) {}

    // Never fails: a missing or non-string member, or text that is not JSON,
    // gives an empty text.
    struct TreeDeleter {
        void operator()(JsonNode* node) const { Json::deleteTree(node); }
    };

    static CodeExchange fromJSON(const std::string& text) {
        const std::unique_ptr<JsonNode, TreeDeleter> tree(Json::parse(text));
        return CodeExchange(stringMember(tree.get(), "code"), stringMember(tree.get(), "password"));
    }

    std::string toJSON() const {
        JsonNode* object = Json::createObject();
        Json::addToObject(object, "code", Json::createString(code));
        Json::addToObject(object, "password", Json::createString(password));
        const std::unique_ptr<JsonNode, TreeDeleter> tree(object);
        return Json::toString(tree.get());
    }

    const std::string& getCode() const { return code; }
    const std::string& getPassword() const { return password; }

private:
    static std::string stringMember(const JsonNode* root, const char* name) {
        const JsonNode* item = Json::getItem(root, name);
        if (!item || (item->type & 0xFF) != JSON_STRING || !item->valuestring) return std::string();
        return item->valuestring;
    }

    std::string code = "empty";
    std::string password;
};

inline std::ostream& operator<<(std::ostream& os, const CodeExchange& exchange) {
    return os << "CodeExchange: code=" << exchange.getCode() << ", password=xxxxxxxx";
}

}  // namespace tov_shared
