// The path the revision store files a resource's history under: the local
// mount path for a file on a mounted network share, else the mapped device
// path. Keeping, finalising, rolling back and listing revisions all use it,
// so they meet one entry.
#pragma once

#include <string>

#include "shared/resource/IResourceListener.h"

namespace tov_shared {

// From what resolvePath gave.
inline const std::string& revisionKey(bool mounted, const std::string& devicePath, const std::string& localPath) {
    return mounted ? localPath : devicePath;
}

// Resolves the virtual path; throws what resolvePath throws.
inline std::string revisionKey(IResourceListener& resources, const std::string& path, PathAccess access) {
    std::string devicePath;
    std::string localPath;
    const bool mounted = resources.resolvePath(path, devicePath, localPath, access);
    return revisionKey(mounted, devicePath, localPath);
}

}  // namespace tov_shared
