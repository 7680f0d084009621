// Process-wide switches of the agent that the command line and the
// configuration file set at start-up, before other threads read them.
#pragma once

#include <string>

namespace tov_shared {
namespace local_config {

// Server URLs that replace the debug or built-in ones when not empty
// (command-line keys rserver, tserver, pkiserver, lserver and the matching
// "override." keys of the configuration file).
inline std::string OVERRIDE_REDIRECT_URL;
inline std::string OVERRIDE_TRANSLATE_URL;
inline std::string OVERRIDE_PKI_URL;
inline std::string OVERRIDE_LOOKUP_URL;

// ---- Agent start-up: service URLs, virtual path prefixes and switches ----
// The launcher takes, per service, the override when not empty, else the
// development URL in debug mode, else the production URL.
inline const std::string REDIRECT_URL = "https://service.vessolin.com/zcweb/device/ajax/redirect";
inline const std::string TRANSLATE_URL = "https://service.vessolin.com/zcweb/device/ajax/confirm";
inline const std::string PKI_URL = "https://service.vessolin.com:4007";
inline const std::string LOOKUP_URL = "https://portal.vessolin.com/portal/api/public/ajax/get_msp";
inline const std::string DEBUG_REDIRECT_URL = "https://dev.vessolin.com/zcweb/device/ajax/redirect";
inline const std::string DEBUG_TRANSLATE_URL = "https://dev.vessolin.com/zcweb/device/ajax/confirm";
inline const std::string DEBUG_PKI_URL = "https://dev.vessolin.com:4007";
inline const std::string DEBUG_LOOKUP_URL = "https://portal-dev.vessolin.com/portal/api/public/ajax/get_msp";

inline const std::string LOG_SUBMIT_PATH = "/zcweb/app/public/ajax/feedback_report_token";
inline const std::string ROOT_NAME = "Computer";
inline const std::string NETWORK_PREFIX = "smb://";
inline const std::string UPNP_PREFIX = "upnp://";
inline const std::string REPORT_PREFIX = "rpt://";

// Whether the agent may ask the updater for updates (argument "update").
inline bool canUpdate = false;
// Mirror of the HTTP client's forced certificate acceptance (argument "ssl",
// configuration key "override.ssl").
inline bool sslAccept = false;
// ---- end of agent start-up block ----

// ---- Updater downloads ----
// The update server: the manifest request goes here unless overridden.
inline const std::string VERSION_SERVER = "https://service.vessolin.com/zcweb/device/ajax/update";
inline const std::string DEBUG_VERSION_SERVER = "https://dev.vessolin.com/zcweb/device/ajax/update";
// Largest update archive and manifest body the updater accepts.
inline constexpr unsigned long long MAX_UPDATE_ARCHIVE_SIZE = 2ULL * 1024 * 1024 * 1024;
inline constexpr unsigned long long MAX_UPDATE_MANIFEST_SIZE = 1024 * 1024;
// ---- end of updater downloads block ----

}  // namespace local_config
}  // namespace tov_shared
