#include "config/DataHandler.h"
#include "device/ISMBManager.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {

// The rules generateFileList applies to each name it lists.
bool FileResourceHandler::showsEntry(const std::string& virtualPath, const std::string& localPath) {
    if (DataHandler::getSettings()->isBlockedPath(localPath)) return false;
    return !smbManager || smbManager->canRead(virtualPath, localPath);
}

}  // namespace tov_shared
