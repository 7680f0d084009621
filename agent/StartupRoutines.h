// Small steps of the agent's start-up and shutdown, and the device-creation
// callback of a newly paired account.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace tov_shared {

class DeviceAdapter;

// The version named by the marker file "vessolin.version.<x.y.z>" in the
// installation folder, the highest when there are several; "2.0.0" when
// there is none.
std::string getInstalledVersion();

// Puts folder in front of the search-path variable, unless the value holds
// it already.
void prependEnvironmentPath(const std::string& name, const std::string& folder);

// Mode 0700 for "<application folder>/<script>.sh" when it exists. A name
// that is not a plain file name is refused.
void makeScriptExecutable(const std::string& script);

// Unmounts (the system tool umount, no shell) and removes every folder in
// the mount folder; failures are logged per entry.
void unmountDevices();
void unmountDevicesBelow(const std::string& mountRoot);

// The extensions offered thumbnails, appended to Thumbnails::list in order.
void registerThumbnailTypes();

// Gives StatusCodeCmd::getResources the utility script's resources command
// (the configured one, else the default) through the share list's runner.
void installResourceScriptRunner();

// The device of a newly paired account: an empty id, and no start-disabled
// fallback (a local user that fails its check is refused).
DeviceAdapter* createDeviceShare(std::string user, std::string password, std::string domain,
                                 std::string mspId, int32_t security, std::string connectReason);

// Completes the signal wait on main_service; nothing else.
void signal_handler(const boost::system::error_code& error, int signal);

}  // namespace tov_shared
