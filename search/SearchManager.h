// The device's search registry: starts searches, hands out their results,
// aborts them and, at its close, stops and joins every one. A finished
// search is let go a while after its last results were handed out, and one
// nobody asks about after a longer time-out.
//
// Locking: closeMtx keeps closes one at a time, so a second close waits for
// the first; mtx guards searches, closed and the retention times. No search
// is updated, stopped or joined under mtx, and a walk never takes
// it. Order: closeMtx, then mtx, then a search's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/resource/ISearchManager.h"

namespace tov_shared {

class Search;

class SearchManager : public ISearchManager {
public:
    using Searches = std::list<std::shared_ptr<Search>>;

    SearchManager() = default;
    // Closes what is still running.
    ~SearchManager() override;
    SearchManager(const SearchManager&) = delete;
    SearchManager& operator=(const SearchManager&) = delete;

    void setNetworkManager(INetworkManager* manager) override { networkManager = manager; }
    INetworkManager* getNetworkManager() const { return networkManager; }
    void startSearch(IResourceListener* resources, const SearchStartParams& params,
                     const std::vector<std::string>& roots) override;
    SearchUpdateResponse updateSearch(int64_t searchID, bool abort) override;
    // Stops every search and waits for their threads; a second close waits
    // for the first.
    void close();

    std::shared_ptr<Search> findSearch(int64_t searchID);
    void removeSearch(const std::shared_ptr<Search>& search);
    size_t getSearchCount();

    // How long a drained search still answers updates, and how long one
    // nobody updates is kept.
    void setRetention(std::chrono::milliseconds drainedFor, std::chrono::milliseconds idleFor);

private:
    std::shared_ptr<Search> findLocked(int64_t searchID) const;
    void removeLocked(const std::shared_ptr<Search>& search);
    // Takes out the searches whose time is up.
    Searches expiredLocked();
    static void stop(const Searches& searches);
    struct StopAtExit;

    std::mutex closeMtx;
    std::mutex mtx;
    Searches searches;
    bool closed = false;
    std::atomic<INetworkManager*> networkManager{nullptr};
    std::chrono::milliseconds drainedRetention{std::chrono::seconds(60)};
    std::chrono::milliseconds idleRetention{std::chrono::minutes(30)};
};

}  // namespace tov_shared
