// Any action without input arguments, every returned value handed back
// (GetSearchCapabilities). The service is not owned.
#pragma once

#include <list>
#include <string>

#include "UPNPArgumentValue.h"
#include "UPNPService.h"

namespace tov_shared {

class UPNPActionQuery {
public:
    UPNPActionQuery(UPNPService* service, const std::string& actionName, const std::string& responseName);

    // In reply order; empty when the service declares no such action or the
    // call failed.
    std::list<UPNPArgumentValue> invoke() const;

private:
    UPNPService* service;
    std::string actionName;
    std::string responseName;
};

}  // namespace tov_shared
