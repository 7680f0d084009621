/*
 * Holds a list of entries that a background thread refills by calling the derived class's scan.
 * copyEntries starts the thread on its first use with a manager and the network tools present; run
 * then repeats scan, fill and a timed wait until closed is set. refresh and shutdown both set wake
 * under cacheMutex and signal the condition, so the thread notices them whether it is waiting or
 * still scanning. The device is used throughout without ownership, so shutdown has to have joined
 * the thread before the device goes.
 */
#include "network/EntryCache.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "device/IDeviceListener.h"
#include "network/INetworkManager.h"
#include "network/NetworkTools.h"
#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

// Starts no thread: run calls the virtual scan and logEntry, which are not there until the derived
// constructor has run.
template <class Entry>
EntryCache<Entry>::EntryCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager,
                              EntryCacheTexts texts)
    : device(device), networkManager(std::move(manager)), texts(std::move(texts)) {}

template <class Entry>
EntryCache<Entry>::~EntryCache() {
    shutdown();
}

template <class Entry>
std::vector<Entry> EntryCache<Entry>::copyEntries() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Tested before closed, so a disabled device gets the last entries without a warning and
    // without starting a thread.
    if (device && device->isDisabled()) return entries;
    if (closed) {
        ZLOG_WARNING << texts.closedWarning;
        return entries;
    }
    // The test for a manager is what lets run use networkManager without one of its own.
    if (!started && networkManager && NetworkTools().isNetworkAvailable()) {
        ZLOG_INFO << texts.firstStart;
        started = thread.start([this] { run(); });
    }
    return entries;
}

template <class Entry>
void EntryCache<Entry>::fill(const std::vector<Entry>& found) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // A scan may end after shutdown has closed the cache; its result is then dropped.
    if (closed) return;
    const DeviceID id = device ? device->getDeviceID() : DeviceID();
    entries.clear();
    ZLOG_INFO << texts.refill << id;
    for (const Entry& entry : found) {
        logEntry(entry, id);
        entries.push_back(entry);
    }
}

template <class Entry>
void EntryCache<Entry>::run() {
    const void* self = this;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            if (closed) break;
        }
        // Read anew on each pass, so a device that gets its ID later is scanned on the next pass,
        // about a second after.
        const DeviceID id = device ? device->getDeviceID() : DeviceID();
        const bool valid = !id.getID().empty();
        ZLOG_INFO << texts.passStart << id;
        if (valid && !(device && device->isDisabled())) {
            const User* user = device->getUser();
            ZLOG_INFO << texts.scanStart << (user ? user->getName() : std::string()) << ", " << id;
            std::vector<Entry> found;
            // An exception ends the scan but not the thread. Whatever reached found before it
            // replaces the list, so a failure at the very start empties the cache.
            try {
                scan(*networkManager, found);
            } catch (const std::exception& e) {
                ZLOG_WARNING << texts.scanError << e.what();
            } catch (...) {
                ZLOG_WARNING << texts.otherScanError;
            }
            fill(found);
        }
        std::chrono::seconds wait(1);
        // A copy taken under the lock, so that the settings are read and the lines logged without
        // holding it.
        bool isClosed;
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            isClosed = closed;
        }
        if (isClosed) break;
        if (valid) {
            // The setting is in minutes: 5 gives 300 seconds, and 0 is raised to 1 and gives 60.
            const int64_t minutes = DataHandler::getSettings()->getServerCache();
            // A setting below one minute would rescan without pause.
            wait = std::chrono::seconds(60 * std::max<int64_t>(minutes, 1));
            ZLOG_INFO << texts.pause << id;
            ZLOG_INFO << texts.interval << (isClosed ? 1 : 0) << " cache=" << self;
        } else {
            ZLOG_INFO << texts.noDeviceID;
        }
        const auto deadline = std::chrono::system_clock::now() + wait;
        std::unique_lock<std::mutex> lock(cacheMutex);
        ZLOG_INFO << texts.wait << (closed ? 1 : 0) << ", forced wake=" << (wake ? 1 : 0) << " cache=" << self;
        // Any wake-up ends the wait; a refresh sets wake under this lock, so
        // none is lost.
        if (!wake && !closed && std::chrono::system_clock::now() < deadline) {
            // A request made during the scan signalled nobody, which is why the flags are tested
            // before waiting. There is no loop around the wait: an early wake-up just brings the
            // next scan forward.
            try {
                wakeCondition.wait_until(lock, deadline);
            } catch (...) {
            }
        }
        // Uses up the request, or the next pass would skip its wait too. After a shutdown it is
        // closed, tested at the top of the loop, that ends the thread.
        wake = false;
    }
}

template <class Entry>
void EntryCache<Entry>::refresh() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (!closed) ZLOG_INFO << texts.refreshLine;
    wake = true;
    wakeCondition.notify_all();
}

template <class Entry>
void EntryCache<Entry>::shutdown() {
    const void* self = this;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        // Called on every shutdown, repeated ones included, so the manager's close has to bear
        // being called again. It comes before the join, while a scan may still be using the
        // manager.
        if (networkManager) networkManager->close();
        if (!closed) {
            first = true;
            ZLOG_INFO << texts.shutdownRequest << self;
            closed = true;
            wake = true;
            wakeCondition.notify_all();
            ZLOG_INFO << texts.shutdownDone << self;
        }
    }
    // The thread ends after the scan or wait in progress; joining it keeps
    // the device alive for all it still does.
    thread.joinAll();
    if (first) ZLOG_INFO << texts.end << self;
}

// The member definitions are in this source file, so each entry type needs an instantiation here;
// a cache of another type would compile against the header but fail to link.
template class EntryCache<ShareEntry>;
template class EntryCache<LightResourceInfo>;

}  // namespace tov_shared
