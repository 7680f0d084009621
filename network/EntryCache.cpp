#include "network/EntryCache.h"

#include <cctype>

#include "device/IDeviceListener.h"
#include "common/ZLog.h"

namespace tov_shared {

// The scanning threads come with the network neighbourhood; until then a
// cache holds what it was last filled with and never starts a scan.

EntryCache::EntryCache(IDeviceListener* device, std::string kind, std::string refreshLine)
    : device(device), kind(std::move(kind)), refreshLine(std::move(refreshLine)) {}

EntryCache::~EntryCache() = default;

std::vector<ShareEntry> EntryCache::copyEntries(const char* closedWarning) {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (device && device->isDisabled()) return entries;
    if (closed) ZLOG_WARNING << closedWarning;
    return entries;
}

void EntryCache::refresh() {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (!closed) ZLOG_INFO << refreshLine;
}

void EntryCache::replaceEntries(const std::vector<ShareEntry>& found,
                                const std::function<void(const ShareEntry&, const DeviceID&)>& logEach) {
    std::lock_guard<std::recursive_mutex> lock(cacheMutex);
    if (closed) return;
    const DeviceID id = device ? device->getDeviceID() : DeviceID();
    entries.clear();
    ZLOG_INFO << "Clearing " << kind << " cache: " << id;
    for (const ShareEntry& entry : found) {
        logEach(entry, id);
        entries.push_back(entry);
    }
}

void EntryCache::shutdown() {
    std::string title = kind;
    if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    const void* self = this;
    ZLOG_INFO << "Request to shutdown " << kind << " cache: " << self;
    {
        std::lock_guard<std::recursive_mutex> lock(cacheMutex);
        if (!closed) {
            closed = true;
            refresh();
            ZLOG_INFO << title << " cache shutdown: " << self;
        }
    }
    // No scanning thread ever holds the cache, so it ends here.
    ZLOG_INFO << title << " cache ending: " << self;
    delete this;
}

}  // namespace tov_shared
