// The per-device search registry as the resource layer sees it; the search
// library implements it and the device installs it at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/ResultRecords.h"

namespace tov_shared {

class INetworkManager;
class IResourceListener;

class ISearchManager {
public:
    virtual ~ISearchManager() = default;
    virtual void setNetworkManager(INetworkManager* manager) = 0;
    // Starts a search over roots (the mapped locations of params' paths, in
    // their order) on a thread of its own. resources must outlive it.
    virtual void startSearch(IResourceListener* resources, const SearchStartParams& params,
                             const std::vector<std::string>& roots) = 0;
    // The results found since the previous update; abort ends the search.
    virtual SearchUpdateResponse updateSearch(int64_t searchID, bool abort) = 0;
};

}  // namespace tov_shared
