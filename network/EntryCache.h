// What the server cache and the share cache have in common: a list of
// entries under a lock, handed out as copies so readers never wait for a
// scan, and a thread that rescans at the interval of the settings (one
// second while the device is unpaired) until the cache is shut down. Each
// cache keeps a share of the device's network manager, so the manager lives
// as long as the cache and its thread.
//
// The caller owns the cache. shutdown closes the cache and the manager and
// joins the thread; a second shutdown waits for the first. A derived cache
// shuts down in its own destructor, before its scan goes. The device
// outlives the cache's shutdown.
//
// Locking: cacheMutex guards started, closed, wake and entries. Under it the
// cache asks the device whether it is disabled and for its ID, and closes
// the manager; neither calls back into the cache. No scan and no join runs
// under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadOwner.h"
#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class IDeviceListener;
class INetworkManager;

// The texts a cache's log lines differ in, whole, each followed in its line
// by the value its comment names.
struct EntryCacheTexts {
    std::string firstStart;       // the thread starts
    std::string closedWarning;    // a getter on a closed cache
    std::string refreshLine;      // a forced refresh of an open cache
    std::string passStart;        // the device ID
    std::string scanStart;        // the user's name, ", ", the device ID
    std::string scanError;        // the failure's message
    std::string otherScanError;   // nothing: a failure of no known kind
    std::string refill;           // the device ID
    std::string pause;            // the device ID
    std::string interval;         // 0 or 1, " cache=", the cache's address
    std::string noDeviceID;       // nothing
    std::string wait;             // 0 or 1, ", forced wake=", 0 or 1, " cache=", the address
    std::string shutdownRequest;  // the cache's address
    std::string shutdownDone;     // the cache's address
    std::string end;              // the cache's address
};

template <class Entry>
class EntryCache {
public:
    EntryCache(const EntryCache&) = delete;
    EntryCache& operator=(const EntryCache&) = delete;

    // Cuts the current wait short, or makes the next pass follow the
    // current scan at once.
    void refresh();
    virtual ~EntryCache();

    // Closes the cache and the network manager and waits for the thread.
    void shutdown();
    // Replaces the entries unless closed.
    void fill(const std::vector<Entry>& found);

protected:
    // manager may be null: the cache then never scans.
    EntryCache(IDeviceListener* device, std::shared_ptr<INetworkManager> manager, EntryCacheTexts texts);

    // A copy of the entries; starts the thread on first use.
    std::vector<Entry> copyEntries();
    // One scan, without the cache's lock; what was found before a failure
    // stays in found.
    virtual void scan(INetworkManager& manager, std::vector<Entry>& found) = 0;
    virtual void logEntry(const Entry& entry, const DeviceID& id) = 0;

    IDeviceListener* const device;

private:
    void run();

    const std::shared_ptr<INetworkManager> networkManager;
    const EntryCacheTexts texts;
    bool started = false;
    bool closed = false;
    bool wake = false;
    std::mutex cacheMutex;
    std::condition_variable wakeCondition;
    std::vector<Entry> entries;
    ThreadOwner thread;  // last: joined before the members it uses go
};

}  // namespace tov_shared
