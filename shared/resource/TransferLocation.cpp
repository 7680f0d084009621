/*
 * Builds transfer locations along one path: resolve hands the listener's answer to of,
 * generatedFile calls of as unmounted with an empty local path, and pinning stays a separate step
 * that none of these builders takes.
 */
#include "shared/resource/TransferLocation.h"

namespace tov_shared {

void TransferLocation::pin(const std::string& entry) {
    struct stat status {};
    // A later call that finds nothing clears an earlier pin, ids included, and matches then
    // accepts every status.
    pinned = !entry.empty() && ::stat(entry.c_str(), &status) == 0;
    device = pinned ? status.st_dev : 0;
    inode = pinned ? status.st_ino : 0;
}

TransferLocation TransferLocation::of(bool mounted, const std::string& devicePath, const std::string& localPath) {
    TransferLocation location;
    location.devicePath = devicePath;
    location.localPath = localPath;
    location.mounted = mounted;
    location.resolved = true;
    return location;
}

TransferLocation TransferLocation::resolve(IResourceListener& resources, const std::string& path, PathAccess access) {
    std::string devicePath;
    std::string localPath;
    const bool mounted = resources.resolvePath(path, devicePath, localPath, access);
    return of(mounted, devicePath, localPath);
}

TransferLocation TransferLocation::generatedFile(const std::string& path) {
    TransferLocation location = of(false, path, std::string());
    location.generated = true;
    return location;
}

}  // namespace tov_shared
