// Where device adapters come to life and end. launch() turns the credentials
// of one account into a registered, started Desktop; relaunch() replaces a
// running adapter by a fresh one built from the stored account; retire()
// shuts an adapter down, unregisters and deletes it.
//
// A launch that fails after the adapter exists retires it again: no adapter
// stays registered half-started. An adapter is retired at most once, and at
// most one relaunch per device id is in flight; a second one for the same
// device is refused.
#pragma once

#include <cstdint>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class DeviceAdapter;
class Desktop;

class DesktopLauncher {
public:
    DesktopLauncher() = delete;

    // The started adapter, owned by the desktop registry, or null when the
    // user is invalid and startDisabledOnInvalidUser is off, or when building
    // or starting it failed. The calling thread ends with the process's own
    // file-system identity.
    static DeviceAdapter* launch(const DeviceID& id, const std::string& user,
                                 const std::string& password, const std::string& domain,
                                 const std::string& mspId, bool startDisabledOnInvalidUser,
                                 int32_t security, const std::string& connectReason);

    // The successor of adapter, or null. Without a stored account, or while
    // another relaunch of the device runs, adapter is left as it is;
    // otherwise it is retired before the successor is made, and the caller
    // must not use it again.
    static DeviceAdapter* relaunch(DeviceAdapter* adapter, const std::string& connectReason);

    // Shuts a registered adapter down, unregisters and deletes it. False,
    // with nothing done, when it is not registered (already retired).
    static bool retire(Desktop* desktop);
};

}  // namespace tov_shared
