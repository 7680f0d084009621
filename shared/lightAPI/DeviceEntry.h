// The storage figures of a device or of one resource.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace tov_shared {

struct JsonNode;

class DeviceEntry {
public:
    struct Space {
        uint64_t capacity = 0;
        uint64_t free = 0;
        uint64_t available = 0;
    };

    DeviceEntry() = default;

    const std::string& getName() const { return name; }
    void setName(const std::string& value) { name = value; }
    const Space& getSpace() const { return space; }
    void setSpace(const std::filesystem::space_info& info) {
        space.capacity = info.capacity;
        space.free = info.free;
        space.available = info.available;
    }
    void setSpace(const Space& value) { space = value; }

    // "name", "available", "capacity", "free"; absent members give "" and 0.
    static DeviceEntry fromJSON(const JsonNode* node);

private:
    std::string name;
    Space space;
};

std::ostream& operator<<(std::ostream& os, const DeviceEntry& entry);

}  // namespace tov_shared
