// What the server cache and the share cache have in common: a list of
// share-list entries under a lock, handed out as copies so readers never wait
// for a scan, and an end that frees the cache itself (the caller must not use
// it after shutdown). The derived caches differ in what they hold and in the
// words of their log lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/lightAPI/DeviceID.h"
#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class IDeviceListener;

class EntryCache {
public:
    EntryCache(const EntryCache&) = delete;
    EntryCache& operator=(const EntryCache&) = delete;

    // Asks for a new scan at once.
    void refresh();
    // Closes the cache and frees it.
    void shutdown();

protected:
    // kind names the cache in the shutdown lines ("server", "share");
    // refreshLine is logged by refresh while open.
    EntryCache(IDeviceListener* device, std::string kind, std::string refreshLine);
    virtual ~EntryCache();

    // A copy of the entries; closedWarning is logged when the cache is closed.
    std::vector<ShareEntry> copyEntries(const char* closedWarning);
    // Replaces the entries unless closed; logEach writes the line of each
    // entry added, with the device's id.
    void replaceEntries(const std::vector<ShareEntry>& found,
                        const std::function<void(const ShareEntry&, const DeviceID&)>& logEach);

private:
    IDeviceListener* const device;
    const std::string kind;
    const std::string refreshLine;
    bool closed = false;
    std::recursive_mutex cacheMutex;
    std::vector<ShareEntry> entries;
};

}  // namespace tov_shared
