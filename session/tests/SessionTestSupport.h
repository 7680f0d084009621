// A device that offers nothing but a resource handler, for the session and
// command tests.
#pragma once

#include <map>
#include <string>

#include "device/tests/NullDeviceListener.h"

namespace tov_shared {
namespace session_test {

class ResourceDevice : public testing_support::NullDeviceListener {
public:
    explicit ResourceDevice(IResourceListener* resources) : resources(resources) {}
    DeviceID getDeviceID() override { return DeviceID("DEV-SESSION"); }
    IResourceListener* getFileResourceHandler() override { return resources; }

private:
    IResourceListener* resources;
};

}  // namespace session_test
}  // namespace tov_shared
