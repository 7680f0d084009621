// The resource handler's account and search operations: both pass on to
// collaborators the device installs (network manager, search manager).
#include <stdexcept>
#include <vector>

#include "common/ZLog.h"
#include "network/INetworkManager.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/ISearchManager.h"

namespace tov_shared {

bool FileResourceHandler::authorizeResource(const GetResourceAuthorizeParams& params) {
    const std::string& path = params.getPath();
    if (!networkManager) throw std::logic_error("Network resource not found: " + path);
    const std::string location = mapVirtualPathRescan(path).getPath();
    if (location.rfind("smb://", 0) != 0) throw std::logic_error("Network resource not found: " + path);
    return networkManager->setCredentials(location, params);
}

// Builds one root per requested path, in the same order and with duplicates kept. Mapping runs
// before the manager check, so an exception from it surfaces first.
void FileResourceHandler::startSearch(const SearchStartParams& params) {
    std::vector<std::string> roots;
    for (const std::string& path : params.getPaths()) roots.push_back(mapVirtualPathRescan(path).getPath());
    if (!searchManager) throw search_exception("Search is not available on this device");
    searchManager->startSearch(this, params, roots);
}

// The ID and abort flag go on unchanged; no search state is kept here.
SearchUpdateResponse FileResourceHandler::updateSearch(int64_t searchID, bool abort) {
    if (!searchManager) throw search_exception("Search is not available on this device");
    return searchManager->updateSearch(searchID, abort);
}

}  // namespace tov_shared
