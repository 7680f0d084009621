// The identifier of one device: an account's code as the service knows it.
#pragma once

#include <ostream>
#include <string>

#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

class DeviceID {
public:
    DeviceID() = default;
    explicit DeviceID(const std::string& id) : id(id) {}

    const std::string& getID() const { return id; }
    bool isValid() const { return !id.empty(); }

    // "deviceID", empty when absent or not a string.
    static DeviceID fromJSON(const std::string& text) {
        const JsonTree tree = parseTree(text);
        return DeviceID(Json::getString(tree.get(), "deviceID", ""));
    }
    std::string toJSON() const {
        JsonNode* object = Json::createObject();
        Json::addToObject(object, "deviceID", Json::createString(id));
        return printTree(object);
    }

private:
    std::string id;
};

inline std::ostream& operator<<(std::ostream& os, const DeviceID& device) {
    return os << "DeviceID: id=" << device.getID();
}

}  // namespace tov_shared
