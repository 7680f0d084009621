// What Browse and Search share: one ContentDirectory call whose reply
// carries "TotalMatches" and a DIDL-Lite "Result", read into objects.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "UPNPArgumentValue.h"
#include "UPNPFile.h"
#include "UPNPService.h"

namespace tov_shared {

class DidlListing {
public:
    DidlListing() = delete;

    // The objects of the reply; total is written only when the reply gives a
    // number. invokeLine is the INFO line written before the call.
    static std::list<UPNPFile> invoke(UPNPService* service, const std::string& actionName,
                                      const std::list<UPNPArgumentValue>& arguments, const std::string& invokeLine,
                                      const std::string& objectId, int64_t& total);

    // The "container" and "item" children (any case) of "DIDL-Lite", in
    // document order; a failure ends the walk with what was read.
    static std::list<UPNPFile> readObjects(const DocumentWrapper& result);
};

}  // namespace tov_shared
