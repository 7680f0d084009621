// The few settings the updater takes from the agent's configuration file,
// read afresh for every update check: the update-server override and the
// proxy. The file belongs to the settings store; the updater only reads it.
#pragma once

#include <string>

#include "common/ProxySettings.h"

namespace tov_shared {

// serverOverride gets "override.userver" (empty when missing) when the file
// can be read and keeps the caller's value otherwise. The proxy settings hold
// the file's proxy keys, ProxySettings' defaults for missing ones. Errors are
// logged, never thrown; values read before one stay.
ProxySettings readUserConfiguration(std::string& serverOverride);

}  // namespace tov_shared
