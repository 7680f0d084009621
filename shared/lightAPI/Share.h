// One share of a device's virtual root: the label it is shown under, the
// local folder (or "smb://", "upnp://", "rpt://" location) it maps to, a
// second label, and its ResourceType number.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {

class Share {
public:
    Share() = default;
    Share(const std::string& label, const std::string& path, int32_t type)
        : label(label), path(path), type(type) {}
    Share(const std::string& label, const std::string& path, const std::string& alternateLabel,
          int32_t type)
        : label(label), path(path), alternateLabel(alternateLabel), type(type) {}

    const std::string& getLabel() const { return label; }
    const std::string& getPath() const { return path; }
    const std::string& getAlternateLabel() const { return alternateLabel; }
    // A ResourceType number.
    int32_t getType() const { return type; }

private:
    std::string label;
    std::string path;
    std::string alternateLabel;
    int32_t type = ResourceType::DEFAULT;
};

// The type is left out of the log form.
inline std::ostream& operator<<(std::ostream& os, const Share& share) {
    return os << "Share: label=" << share.getLabel() << ", path=" << share.getPath()
              << ", alternate label=" << share.getAlternateLabel();
}

}  // namespace tov_shared
