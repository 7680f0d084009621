// The ContentDirectory action "Search" below one container, the criteria in
// the ContentDirectory syntax passed on unchanged. Made, invoked and dropped
// on the caller's thread; the service is not owned.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "UPNPFile.h"
#include "UPNPService.h"

namespace tov_shared {

class UPNPActionSearch {
public:
    UPNPActionSearch(UPNPService* service, const std::string& containerId, int64_t start, int64_t count,
                     const std::string& searchCriteria);

    // The objects of the reply; total is written only when the server gives it.
    std::list<UPNPFile> invoke(int64_t& total) const;

private:
    UPNPService* service;
    std::string containerId;
    int64_t start;
    int64_t count;
    std::string searchCriteria;
};

}  // namespace tov_shared
