// One configured entry of a share list: a named folder or network path with
// its icon and display option, or (collection not empty) a reference to a
// collection of entries that the device adapter fills in itself.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/Json.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {

class ShareEntry {
public:
    ShareEntry() = default;

    // One entry object of a share list; absent or mistyped members give the
    // defaults ("icon" is read as a name only).
    static ShareEntry fromJSON(const JsonNode* node) {
        ShareEntry entry;
        entry.setCollection(Json::getString(node, "collection", ""));
        entry.setName(Json::getString(node, "name", ""));
        entry.setAlt(Json::getString(node, "alt", ""));
        entry.setPath(Json::getString(node, "path", ""));
        entry.setIcon(ResourceType::fromString(Json::getString(node, "icon", "DEFAULT")));
        entry.setHideEmpty(Json::getBool(node, "hideEmpty", true));
        return entry;
    }

    const std::string& getName() const { return name; }
    void setName(const std::string& value) { name = value; }
    const std::string& getAlt() const { return alt; }
    void setAlt(const std::string& value) { alt = value; }
    const std::string& getPath() const { return path; }
    void setPath(const std::string& value) { path = value; }
    const std::string& getCollection() const { return collection; }
    void setCollection(const std::string& value) { collection = value; }
    // A ResourceType number; 0 is DEFAULT.
    int32_t getIcon() const { return icon; }
    void setIcon(int32_t value) { icon = value; }
    // Leave the entry out of the virtual root when its folder is empty.
    bool isHideEmpty() const { return hideEmpty; }
    void setHideEmpty(bool value) { hideEmpty = value; }

private:
    std::string name;
    std::string alt;
    std::string path;
    std::string collection;
    int32_t icon = 0;
    bool hideEmpty = true;
};

inline std::ostream& operator<<(std::ostream& os, const ShareEntry& entry) {
    if (!entry.getCollection().empty()) return os << "ShareEntry: collection=" << entry.getCollection();
    return os << "ShareEntry: name=" << entry.getName() << ", alt=" << entry.getAlt()
              << ", path=" << entry.getPath() << ", icon=" << ResourceType::toString(entry.getIcon())
              << ", hideEmpty=" << (entry.isHideEmpty() ? 1 : 0);
}

}  // namespace tov_shared
