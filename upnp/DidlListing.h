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

// One action's name, reply element and log texts, whole; the matches text is
// followed by the object id.
struct DidlActionTexts {
    std::string action;        // "Browse"
    std::string replyElement;  // "u:BrowseResponse"
    std::string searching;     // "Searching for action 'Browse'"
    std::string creating;      // "Creating invocation for action 'Browse'"
    std::string matches;       // "Action 'Browse', parent node="
    std::string noResult;      // "No result found for 'Browse' action invocation"
    std::string unparsable;    // "Unable to parse 'Browse' action xml results: ", then the result
};

class DidlListing {
public:
    DidlListing() = delete;

    // The objects of the reply; total is written only when the reply gives a
    // number. invokeLine is the INFO line written before the call.
    static std::list<UPNPFile> invoke(UPNPService* service, const DidlActionTexts& texts,
                                      const std::list<UPNPArgumentValue>& arguments, const std::string& invokeLine,
                                      const std::string& objectId, int64_t& total);

    // The "container" and "item" children (any case) of "DIDL-Lite", in
    // document order; a failure ends the walk with what was read.
    static std::list<UPNPFile> readObjects(const DocumentWrapper& result);
};

}  // namespace tov_shared
