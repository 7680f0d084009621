// The confinement rules every virtual path obeys before it becomes a local
// one: no component may step out of its folder, and the local path it maps
// to must lie inside the folder of its share (or of its mount), symbolic
// links resolved. Tree walks use the same test for each entry they follow.
#pragma once

#include <string>

namespace tov_shared {
namespace path_rules {

// A NUL byte, or a "." or ".." component between "/" separators.
bool hasIllegalComponent(const std::string& path);

// Whether name can be given to a new file or folder: not empty, not "." or
// "..", and without "/" or NUL, so it names one entry of the folder it is
// made in.
bool isLegalName(const std::string& name);

// Whether path, with every symbolic link of its existing part resolved, is
// root or lies below it (root resolved the same way). False when path
// cannot be resolved.
bool liesWithin(const std::string& root, const std::string& path);

// path with every symbolic link of its existing part resolved, without a
// trailing "/"; empty when it cannot be resolved.
std::string resolved(const std::string& path);

// The path fit for a log line: control bytes as "\xNN".
std::string printable(const std::string& path);

}  // namespace path_rules
}  // namespace tov_shared
