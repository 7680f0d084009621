// The ContentDirectory action "Browse": the direct children of one object
// (or, with BrowseMetadata, the object itself). Made, invoked and dropped on
// the caller's thread; the service is not owned.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "UPNPFile.h"
#include "UPNPService.h"

namespace tov_shared {

class UPNPActionBrowse {
public:
    static const std::string DIRECT_CHILDREN;  // "BrowseDirectChildren"
    static const std::string METADATA;         // "BrowseMetadata"

    UPNPActionBrowse(UPNPService* service, const std::string& objectId, int64_t start, int64_t count,
                     const std::string& browseFlag = DIRECT_CHILDREN);

    // The objects of the reply; total is written only when the server gives it.
    std::list<UPNPFile> invoke(int64_t& total) const;

private:
    UPNPService* service;
    std::string objectId;
    int64_t start;
    int64_t count;
    std::string browseFlag;
};

}  // namespace tov_shared
