/*
 * Turns one Browse request into the argument list and log texts that DidlListing needs, and leaves
 * the call and the reading of the reply to it. The object holds only the request, so invoke
 * changes nothing in it and can be repeated.
 */
#include "UPNPActionBrowse.h"

#include <sstream>

#include "DidlListing.h"

namespace tov_shared {

const std::string UPNPActionBrowse::DIRECT_CHILDREN = "BrowseDirectChildren";
const std::string UPNPActionBrowse::METADATA = "BrowseMetadata";

UPNPActionBrowse::UPNPActionBrowse(UPNPService* service_, const std::string& objectId_, int64_t start_,
                                   int64_t count_, const std::string& browseFlag_)
    : service(service_), objectId(objectId_), start(start_), count(count_), browseFlag(browseFlag_) {}

std::list<UPNPFile> UPNPActionBrowse::invoke(int64_t& total) const {
    // Numbers go out as decimal text: start 50 and count 25 become "50" and "25", asking for the
    // objects at indexes 50 to 74.
    const std::list<UPNPArgumentValue> arguments = {
        {"ObjectID", objectId},
        {"BrowseFlag", browseFlag},
        {"Filter", "*"},
        {"StartingIndex", std::to_string(start)},
        {"RequestedCount", std::to_string(count)},
        {"SortCriteria", ""},
    };
    std::ostringstream line;
    line << "Invoking action 'Browse', parent node=" << objectId << ", start=" << start << ", count=" << count;
    // Built on the first call and shared by later ones, so it may hold only texts that do not
    // depend on the request.
    static const DidlActionTexts texts{"Browse",
                                       "u:BrowseResponse",
                                       "Searching for action 'Browse'",
                                       "Creating invocation for action 'Browse'",
                                       "Action 'Browse', parent node=",
                                       "No result found for 'Browse' action invocation",
                                       "Unable to parse 'Browse' action xml results: "};
    return DidlListing::invoke(service, texts, arguments, line.str(), objectId, total);
}

}  // namespace tov_shared
