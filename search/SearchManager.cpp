/*
 * Keeps the list of running searches and takes them through registration, updates, expiry and
 * stopping. List work is done under mtx, while searches that must be closed and joined are first
 * moved to a local list and stopped once the lock is gone. Expiry has no timer: starting or
 * updating a search sweeps out the old ones. The list holds shared pointers, so a search that one
 * caller takes out lives on while another still updates it.
 */
#include "search/SearchManager.h"

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "search/Search.h"

namespace tov_shared {

// Stops the searches it was given when the caller's scope ends, after the
// manager's lock: a stop joins a walk.
struct SearchManager::StopAtExit {
    // A reference, so searches put in the list after the guard is built are stopped too.
    Searches& searches;
    ~StopAtExit() { stop(searches); }
};

SearchManager::~SearchManager() { close(); }

void SearchManager::setRetention(std::chrono::milliseconds drainedFor, std::chrono::milliseconds idleFor) {
    std::lock_guard<std::mutex> lock(mtx);
    drainedRetention = drainedFor;
    idleRetention = idleFor;
}

void SearchManager::startSearch(IResourceListener* resources, const SearchStartParams& params,
                                const std::vector<std::string>& roots) {
    Searches expired;
    // Must stand before the lock: locals go in reverse order, so mtx is released first and the
    // joins follow, on a throw as well.
    const StopAtExit stopExpired{expired};
    std::lock_guard<std::mutex> lock(mtx);
    if (closed) {
        ZLOG_WARNING << "Attempt to initiate a search on a closed search manager: " << this;
        return;
    }
    // Sweeping before the duplicate check lets the ID of an expired search be used again at once.
    expired = expiredLocked();
    if (findLocked(params.getSearchID())) throw search_exception("Attempt to initiate existing search");
    auto search = std::make_shared<Search>(this, resources, params, roots);
    searches.push_back(search);
    ZLOG_INFO << "Initiating search: " << params;
    try {
        search->start();
    } catch (...) {
        // A search without a thread would never finish.
        removeLocked(search);
        throw;
    }
}

SearchUpdateResponse SearchManager::updateSearch(int64_t searchID, bool abort) {
    std::shared_ptr<Search> search;
    Searches stopping;
    const StopAtExit stopAfter{stopping};
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (closed) {
            ZLOG_WARNING << "Attempt to update a search on a closed search manager: " << this;
            return SearchUpdateResponse({}, 0, true);
        }
        search = findLocked(searchID);
        if (search && abort) removeLocked(search);
        // This may take out the very search being asked for. It still answers this update, as the
        // guard stops it only after the return value is made.
        stopping = expiredLocked();
        // Thrown after the sweep, so the guard still stops the expired searches during unwinding.
        if (!search) throw search_exception("Search update request for invalid search ID: " + std::to_string(searchID));
        if (abort) stopping.push_front(search);
    }
    // The update's wait happens outside the lock: other searches go on.
    return search->update();
}

void SearchManager::close() {
    std::lock_guard<std::mutex> serial(closeMtx);
    Searches running;
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (closed) {
            ZLOG_WARNING << "Attempt to close search manager that has already been closed: " << this;
            return;
        }
        closed = true;
        while (!searches.empty()) {
            running.push_back(searches.front());
            // The copy in running keeps the search alive once the list lets go of it.
            removeLocked(searches.front());
        }
    }
    stop(running);
}

std::shared_ptr<Search> SearchManager::findSearch(int64_t searchID) {
    std::lock_guard<std::mutex> lock(mtx);
    return findLocked(searchID);
}

void SearchManager::removeSearch(const std::shared_ptr<Search>& search) {
    std::lock_guard<std::mutex> lock(mtx);
    removeLocked(search);
}

size_t SearchManager::getSearchCount() {
    std::lock_guard<std::mutex> lock(mtx);
    return searches.size();
}

std::shared_ptr<Search> SearchManager::findLocked(int64_t searchID) const {
    for (const auto& search : searches)
        if (search->getParams().getSearchID() == searchID) return search;
    return nullptr;
}

void SearchManager::removeLocked(const std::shared_ptr<Search>& search) {
    for (auto it = searches.begin(); it != searches.end(); ++it) {
        if (*it == search) {
            ZLOG_INFO << "Removing search from master search list: " << search.get();
            // The argument may refer to this very list element, as it does in close, so nothing
            // may read it after the erase.
            searches.erase(it);
            return;
        }
    }
    ZLOG_WARNING << "Search not listed in master search list: " << search.get();
}

SearchManager::Searches SearchManager::expiredLocked() {
    const Search::Clock::time_point now = Search::Clock::now();
    Searches expired;
    for (auto it = searches.begin(); it != searches.end();) {
        const auto idle = now - (*it)->getLastActivity();
        // With the default times, a drained search idle for 61 s goes, while an undrained one
        // stays until 30 minutes.
        if (((*it)->isDrained() && idle >= drainedRetention) || idle >= idleRetention) {
            ZLOG_INFO << "Releasing search " << (*it)->getParams().getSearchID() << " after its last update";
            expired.push_back(*it);
            it = searches.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

void SearchManager::stop(const Searches& stopping) {
    // All are told to stop before the first join, so the walks wind down side by side.
    for (const auto& search : stopping) search->close();
    for (const auto& search : stopping) {
        search->join();
        ZLOG_INFO << "Search deleted " << search->getParams();
    }
}

}  // namespace tov_shared
