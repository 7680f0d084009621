// The path the revision store files a resource's history under: the local
// mount path for a file on a mounted network share, else the mapped device
// path. Keeping, finalising, rolling back and listing revisions all use it,
// so they meet one entry.
#pragma once

#include <string>


namespace tov_shared {

// From what resolvePath gave.
inline const std::string& revisionKey(bool mounted, const std::string& devicePath, const std::string& localPath) {
    return mounted ? localPath : devicePath;
}

}  // namespace tov_shared
