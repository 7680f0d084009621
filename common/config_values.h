// Process-wide names shared by the agent and the updater: signal files,
// executables and the prefixes of installed files.
#pragma once

#include <string>

namespace tov_shared {
namespace config_values {

// The agent creates it to ask for an update; the updater watches for it.
inline const std::string UPDATE_SIGNAL_NAME = "vzu-signal";
// Removed by the updater together with stale update files.
inline const std::string UPDATE_SIGNAL_SERVICE_NAME = "vzu-service";
// A new updater executable waiting in the root.
inline const std::string UPDATER = "updater";
// The installed updater executable.
inline const std::string BASE_UPDATER = "vessolin";
// Product prefix of installed file names (archives, older versions).
inline const std::string ZAVIC_PREFIX = "vessolin";
// The installed agent executable.
inline const std::string ZAVIC_CONNECTOR = "vessolin.connector";
inline const std::string ZAVIC_CONNECTOR_DEPRECATED = "vessolin.deprecated.connector";
inline const std::string ZAVIC_WINDOWS_DEPRECATED_REVERSE = "windows.deprecated.reverse";
// Prefix of the version marker file; the installed version follows it.
inline const std::string ZAVIC_VERSION_PREFIX = "vessolin.version.";
// A downloaded update archive.
inline const std::string UPDATE_FILE = "update.zip";
// Prefix of the version file inside an optional module's folder.
inline const std::string VERSION_PREFIX = "version_";
inline const std::string ZAVIC_SERVICE = "vessolin.service";
inline const std::string UPDATE_SERVICE = "vessolin.service.update";
inline const std::wstring WINDOWS_SERVICE = L"Vessolin Connector Agent";
inline const std::string ZAVIC_SERVICE_UPGRADER = "vessolin.service.upgrader";

}  // namespace config_values
}  // namespace tov_shared
