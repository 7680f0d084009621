// The updater hand-over. Started with detached=true, the agent replaces the
// installed updater "vessolin" in the installation folder by the staged one,
// "updater", and executes it in its own process, so the new updater keeps the
// process id the platform knows.
#pragma once

namespace tov_shared {

// Never returns: the process image is replaced, or the process ends with -1.
// The staged file is used only when it is a regular file owned by the
// effective user, executable by it and writable by nobody else; it replaces
// the installed one with a single rename, so there is always an updater in
// place. Any refusal or failure before the rename leaves the installed
// updater untouched.
[[noreturn]] void upgradeUpdater();

}  // namespace tov_shared
