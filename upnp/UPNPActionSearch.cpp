/*
 * Prepares the arguments and log texts of a Search call and leaves the exchange itself, the
 * parsing and the total to DidlListing.
 */
#include "UPNPActionSearch.h"

#include <sstream>

#include "DidlListing.h"

namespace tov_shared {

UPNPActionSearch::UPNPActionSearch(UPNPService* service_, const std::string& containerId_, int64_t start_,
                                   int64_t count_, const std::string& searchCriteria_)
    : service(service_), containerId(containerId_), start(start_), count(count_), searchCriteria(searchCriteria_) {}

std::list<UPNPFile> UPNPActionSearch::invoke(int64_t& total) const {
    // The offsets travel as decimal text, so start=20 and count=10 are sent as "20" and "10". The
    // filter "*" asks the server for all properties.
    const std::list<UPNPArgumentValue> arguments = {
        {"ContainerID", containerId},
        {"SearchCriteria", searchCriteria},
        {"Filter", "*"},
        {"StartingIndex", std::to_string(start)},
        {"RequestedCount", std::to_string(count)},
        {"SortCriteria", ""},
    };
    std::ostringstream line;
    line << "Invoking action 'Search', parent node=" << containerId << ", start=" << start << ", count=" << count
         << ", search=" << searchCriteria;
    // Built once, on the first call, and shared by all later ones, so it may hold only texts that
    // do not depend on this search; the values of the current call go into line.
    static const DidlActionTexts texts{"Search",
                                       "u:SearchResponse",
                                       "Searching for action 'Search'",
                                       "Creating invocation for action 'Search'",
                                       "Action 'Search', parent node=",
                                       "No result found for 'Search' action invocation",
                                       "Unable to parse 'Search' action xml results: "};
    return DidlListing::invoke(service, texts, arguments, line.str(), containerId, total);
}

}  // namespace tov_shared
