/*
 * Turns id paths and title paths into ContentDirectory requests and gathers the replies into one
 * list. Listings and searches alike run through paged(), so a caller gets a single list however
 * many requests it took. Lookups of one object and the walk along titles build on those listings
 * and compare ids and titles without regard to ASCII case. The search capabilities are shared
 * between calls behind a mutex; they are empty until getSearchCapabilities() succeeds, and decide
 * whether a lookup by id may try a search.
 */
#include "ContentService.h"

#include <algorithm>
#include <limits>

#include "UPNPActionBrowse.h"
#include "UPNPActionInvocation.h"
#include "UPNPActionQuery.h"
#include "UPNPActionSearch.h"
#include "XmlChildren.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Marks a page whose reply gave no total. 0 cannot serve for that, since an empty container may
// really report 0.
const int64_t kNoTotal = std::numeric_limits<int64_t>::min();

// Reads count objects from start (0: all) in pages, until the server's total
// is reached or a page comes back short or empty.
template <typename Page>
std::list<UPNPFile> paged(int64_t start, int64_t count, int64_t& total, Page page) {
    std::list<UPNPFile> all;
    int64_t at = start;
    for (int64_t round = 0; round < ContentService::MAX_PAGES; ++round) {
        const int64_t remaining = count > 0 ? count - static_cast<int64_t>(all.size()) : 0;
        // With count 1200 and full pages the requests are for 500, 500 and 200 objects, at start,
        // start + 500 and start + 1000.
        const int64_t want = count > 0 ? std::min(remaining, ContentService::PAGE_SIZE) : ContentService::PAGE_SIZE;
        // One request as asked when it fits in a page.
        const int64_t ask = (round == 0 && count > 0 && count <= ContentService::PAGE_SIZE) ? count : want;
        // Reset for each page, so an earlier page's total cannot stand in for a missing one; the
        // caller's total keeps its value when no page reports any.
        int64_t reported = kNoTotal;
        std::list<UPNPFile> objects = page(at, ask, reported);
        if (reported != kNoTotal) total = reported;
        // Counted before the splice, which leaves objects empty.
        const int64_t got = static_cast<int64_t>(objects.size());
        all.splice(all.end(), objects);
        // An empty page ends the loop even when the server claims more: the position would not
        // advance and the same request would be sent again.
        if (got == 0) break;
        at += got;
        if (count > 0 && static_cast<int64_t>(all.size()) >= count) break;
        // A reported total outranks a short page: a server that answers 200 objects to a request
        // for 500 and reports 1000 is asked again from 200. Without a total, a page shorter than
        // the request is the sign of the end.
        if (reported != kNoTotal ? at >= reported : got < ask) break;
    }
    return all;
}

// Browse and search send only the last id of a path; the one before it matters to getChildByID()
// alone, as the parent.
std::string lastOrRoot(const ContentService::Path& ids) { return ids.empty() ? std::string("0") : ids.back(); }

}  // namespace

ContentService::ContentService(const URL& base, const DocumentWrapper::Tree& service, DescriptionBudget* budget)
    : UPNPService(base, service, budget) {}

bool ContentService::isSearchable() const {
    std::lock_guard<std::mutex> guard(capabilitiesMutex);
    return !searchCapabilities.empty();
}

std::string ContentService::getSearchCapabilityString() const {
    std::lock_guard<std::mutex> guard(capabilitiesMutex);
    return searchCapabilities;
}

void ContentService::getSearchCapabilities() {
    // The request runs before the lock is taken, so readers do not wait for the network. When it
    // throws, the assignment is not reached and the former capabilities stay.
    try {
        ZLOG_INFO << "Querying service for search capabilities: " << *this;
        const auto values = UPNPActionQuery(this, "GetSearchCapabilities", "u:GetSearchCapabilitiesResponse").invoke();
        const std::string caps = UPNPActionInvocation::findValue("SearchCaps", values).getValue();
        ZLOG_INFO << "Service reports search device capability string: '" << caps << "'";
        std::lock_guard<std::mutex> guard(capabilitiesMutex);
        searchCapabilities = caps;
    } catch (...) {
    }
}

std::list<UPNPFile> ContentService::browseObject(const std::string& id, int64_t start, int64_t count,
                                                 int64_t& total) {
    return paged(start, count, total, [&](int64_t at, int64_t ask, int64_t& reported) {
        return UPNPActionBrowse(this, id, at, ask).invoke(reported);
    });
}

std::list<UPNPFile> ContentService::browse(const Path& ids, int64_t start, int64_t count, int64_t& total) {
    return browseObject(lastOrRoot(ids), start, count, total);
}

std::list<UPNPFile> ContentService::search(const Path& ids, int64_t start, int64_t count, int64_t& total,
                                           const std::string& criteria) {
    const std::string container = lastOrRoot(ids);
    return paged(start, count, total, [&](int64_t at, int64_t ask, int64_t& reported) {
        return UPNPActionSearch(this, container, at, ask, criteria).invoke(reported);
    });
}

std::string ContentService::quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The text a"b becomes "a\"b", so a quote inside an id cannot end the quoted string early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string ContentService::idCriteria(const std::string& id) { return "@id = " + quoted(id); }

UPNPFile ContentService::getChildByID(const Path& ids) {
    if (ids.empty()) throw upnp_exception("Invalid UPnP getChildByID on root device");
    const std::string& id = ids.back();

    // The object itself first: one request on every server.
    int64_t total = 0;
    // Taken only when the reply is exactly one object that bears the id asked for; anything else
    // leads on to the other ways below.
    const auto self = UPNPActionBrowse(this, id, 0, 0, UPNPActionBrowse::METADATA).invoke(total);
    if (self.size() == 1 && asciiEqualsIgnoreCase(self.front().getID(), id)) return self.front();

    if (isSearchable()) {
        // A single hit is accepted as it is. None or several decide nothing, and the lookup goes
        // on to the parent's listing.
        const auto found = search(ids, 0, 100, total, idCriteria(id));
        if (found.size() == 1) return found.front();
    }
    // For the ids "64", "64$1" the parent is "64"; a lone id is looked for directly below the root
    // "0".
    const std::string parent = ids.size() == 1 ? std::string("0") : ids[ids.size() - 2];
    const auto children = browseObject(parent, 0, 0, total);
    if (const UPNPFile* child = findChildByID(children, id)) return *child;
    throw upnp_exception("Invalid UPnP path, node not found: " + id);
}

std::list<UPNPFile> ContentService::getChildren(const Path& titles, int64_t start, int64_t count, int64_t& total) {
    if (titles.empty()) return browseObject("0", start, count, total);
    for (const auto& title : titles) ZLOG_INFO << "Search for node: " << title;
    std::string current = "0";
    for (const auto& title : titles) {
        ZLOG_INFO << "Processing node " << title;
        // The title has to be found by listing the whole level, so a path of three titles costs
        // three full listings before the one that is returned.
        const auto children = browseObject(current, 0, 0, total);
        const UPNPFile* child = findChildByTitle(children, title);
        if (!child) throw upnp_exception("Invalid UPnP path, node not found: " + title);
        if (!child->isContainer()) throw upnp_exception("Invalid UPnP path, node is not transversable: " + title);
        // The id is copied because child points into children, which is gone when this turn of the
        // loop ends.
        current = child->getID();
        ZLOG_INFO << "Node " << title << " resolved, object ID=" << current;
    }
    return browseObject(current, start, count, total);
}

UPNPFile ContentService::getChildByName(const Path& titles) {
    if (titles.empty()) throw upnp_exception("Invalid UPnP getChildByID on root device");
    int64_t total = 0;
    // The check above keeps end() - 1 valid. With one title the parent path is empty and the root
    // is listed. Only the parents must be containers; the last title may name an item.
    const auto children = getChildren(Path(titles.begin(), titles.end() - 1), 0, 0, total);
    if (const UPNPFile* child = findChildByTitle(children, titles.back())) return *child;
    throw upnp_exception("Invalid UPnP path, node not found: " + titles.back());
}

const UPNPFile* ContentService::findChildByTitle(const std::list<UPNPFile>& files, const std::string& title) {
    for (const auto& file : files)
        if (asciiEqualsIgnoreCase(file.getTitle(), title)) return &file;
    return nullptr;
}

const UPNPFile* ContentService::findChildByID(const std::list<UPNPFile>& files, const std::string& id) {
    for (const auto& file : files)
        if (asciiEqualsIgnoreCase(file.getID(), id)) return &file;
    return nullptr;
}

}  // namespace tov_shared
