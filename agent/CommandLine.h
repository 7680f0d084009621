// The agent's command line: arguments "key=value" after the program name.
// The updater always passes "update" and "detached"; the server overrides and
// "ssl" serve manual starts. Unknown keys are logged and ignored.
#pragma once

namespace tov_shared {

// Applies each argument in order to the process state (the overrides,
// sslAccept, canUpdate). "detached=true" hands over to upgradeUpdater at once
// and does not return. Called once by start-up, after the logger has started
// and before the single-instance lock.
void parseArguments(int argc, char** argv);

}  // namespace tov_shared
