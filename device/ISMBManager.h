// What the resource handler asks a device before it shows or changes a
// local file: whether the device's Samba configuration, and for reading the
// file system too, lets the device's account at it.
#pragma once

#include <string>

namespace tov_shared {

class ISMBManager {
public:
    virtual ~ISMBManager() = default;
    // name is the virtual path ("/<share>/..."), path the local file.
    virtual bool canRead(const std::string& name, const std::string& path) = 0;
    virtual bool canWrite(const std::string& name, const std::string& path) = 0;
};

}  // namespace tov_shared
