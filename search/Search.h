// One running search: walks its roots on a thread of its own and keeps what
// it found until an update hands it out. Owned by the SearchManager, which
// joins the walk before letting the search go; the destructor closes and
// joins it too. The walk holds no share of its search, so the search never
// ends on its own thread.
//
// Locking: stateMtx guards finished's change and its condition; resultMtx
// guards pending, delivered and the update times; updateMtx keeps updates
// one at a time. Order: updateMtx, stateMtx, resultMtx. Nothing calls out
// under resultMtx or stateMtx.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadOwner.h"

#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/ResultRecords.h"

namespace tov_shared {

class ContentInterface;
class INetworkManager;
class IResourceListener;
class SearchManager;
class UPNPFile;

class Search {
public:
    using Clock = std::chrono::steady_clock;
    // Updates of one search come at most this often.
    static constexpr std::chrono::microseconds UPDATE_SPACING{1500000};
    // Children asked of a media server at a time by the walk.
    static constexpr int64_t MEDIA_PAGE = 100;

    Search(SearchManager* manager, IResourceListener* resources, const SearchStartParams& params,
           const std::vector<std::string>& roots);
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // Starts the walk's thread; the thread library's exception on failure.
    void start();
    // The results found since the last update, once 1.5 s have passed since
    // it. search_exception for a closed search.
    SearchUpdateResponse update();
    // Stops the walk at its next check; wakes a sleeping update.
    void close();
    // Waits for the walk's thread to end; a second call waits for the first.
    void join();
    bool isLimitReached();
    bool isFinished() const { return finished; }
    // When an update handed out the last results of a finished search.
    bool isDrained() const { return drained; }
    Clock::time_point getLastActivity();
    const SearchStartParams& getParams() const { return params; }

private:
    void process();
    // d_type of the entry when the listing gave it, else DT_UNKNOWN.
    void searchLocal(const std::string& path, unsigned char type, bool test, const std::string& tag);
    void searchMapped(const std::string& path, const std::string& tag);
    void searchNetwork(INetworkManager* network, const LightResourceInfo& record, const std::string& normalized,
                       const std::string& virtualPath, bool test);
    // The media root: the server's own title search when it has one, else
    // the walk of its objects.
    void searchMedia();
    void searchUPnP(const ContentInterface& media, const UPNPFile& object, const std::string& normalized, bool test,
                    const std::string& tag);
    // The children of a media container, in pages.
    void walkMedia(const ContentInterface& media, const std::string& normalized);
    void processEntry(const std::string& path, LightResourceInfo record, const std::string& tag, bool add);
    // The entry's description; the least one from the file itself when the
    // resource handler cannot give one.
    LightResourceInfo describe(const std::string& virtualPath, const std::string& path);
    // Whether the last component of path, or the tag, holds the expression,
    // in any case.
    bool matches(const std::string& path, const std::string& tag) const;
    bool limitReachedLocked() const;

    SearchManager* const manager;
    IResourceListener* const resources;
    const SearchStartParams params;
    const std::vector<std::string> paths;  // the virtual paths of the roots
    const std::vector<std::string> roots;
    std::string lowerExpression;

    // Walk state, touched only by the walk's thread.
    std::string rootPath, activeNormalized, activeVirtual;
    bool activeUPnP = false;

    std::mutex resultMtx;
    std::list<LightResourceInfo> pending;
    uint64_t delivered = 0;
    Clock::time_point lastUpdate;
    Clock::time_point lastActivity;

    std::mutex updateMtx;  // one update of this search at a time
    std::mutex stateMtx;
    std::condition_variable stateCv;
    std::atomic<bool> closed{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> drained{false};
    ThreadOwner walk;  // last: joined before the members the walk uses go
};

}  // namespace tov_shared
