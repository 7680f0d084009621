// The identifier of one device: an account's code as the service knows it.
#pragma once

#include <ostream>
#include <string>

namespace tov_shared {

class DeviceID {
public:
    DeviceID() = default;
    explicit DeviceID(const std::string& id) : id(id) {}

    const std::string& getID() const { return id; }
    bool isValid() const { return !id.empty(); }

private:
    std::string id;
};

inline std::ostream& operator<<(std::ostream& os, const DeviceID& device) {
    return os << "DeviceID: id=" << device.getID();
}

}  // namespace tov_shared
