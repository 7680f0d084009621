// The ContentDirectory:1 service of a media server: browsing and searching
// below an object, one object by its id, and the walk of a path of titles.
// Id paths list object ids below the root container "0" (the empty path is
// the root); title paths list dc:title texts the same way. Keeps no state
// between calls but the search capabilities, written once by the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "UPNPFile.h"
#include "UPNPService.h"

namespace tov_shared {

class ContentService : public UPNPService {
public:
    using Path = std::vector<std::string>;

    // Requests per page when all objects (count 0) or many are asked for: a
    // server caps one reply (minidlna at 2 MiB, some 3,000 objects).
    static constexpr int64_t PAGE_SIZE = 500;
    // Most pages read for one call (100,000 objects): a server that keeps
    // claiming more cannot fill the memory.
    static constexpr int64_t MAX_PAGES = 200;

    ContentService(const URL& base, const DocumentWrapper::Tree& service, DescriptionBudget* budget = nullptr);
    ~ContentService() override = default;

    bool isContentService() const override { return true; }

    bool isSearchable() const;
    std::string getSearchCapabilityString() const;
    // Asks GetSearchCapabilities and keeps the answer; never throws.
    void getSearchCapabilities();

    // A count of 0 asks for every object from start on; total is written
    // only when the server reports one.
    std::list<UPNPFile> browse(const Path& ids, int64_t start, int64_t count, int64_t& total);
    std::list<UPNPFile> search(const Path& ids, int64_t start, int64_t count, int64_t& total,
                               const std::string& criteria);
    // Throw upnp_exception.
    UPNPFile getChildByID(const Path& ids);
    std::list<UPNPFile> getChildren(const Path& titles, int64_t start, int64_t count, int64_t& total);
    UPNPFile getChildByName(const Path& titles);

    // First match ignoring ASCII case, or null; points into the list.
    static const UPNPFile* findChildByTitle(const std::list<UPNPFile>& files, const std::string& title);
    static const UPNPFile* findChildByID(const std::list<UPNPFile>& files, const std::string& id);

    // "@id = " and the id quoted, '"' and '\' escaped as the criteria
    // syntax asks: an id is outside input and must not widen the search.
    static std::string idCriteria(const std::string& id);
    static std::string quoted(const std::string& text);

private:
    std::list<UPNPFile> browseObject(const std::string& id, int64_t start, int64_t count, int64_t& total);

    mutable std::mutex capabilitiesMutex;
    std::string searchCapabilities;
};

}  // namespace tov_shared
