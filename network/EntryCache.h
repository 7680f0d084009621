// What the server cache and the share cache have in common: a list of
// entries under a lock, handed out as copies so readers never wait for a
// scan, and a thread that rescans at the interval of the settings (one
// second while the device is unpaired) until the cache is shut down. Each
// cache holds the device's network manager for the life of its thread and
// releases its owner bit when it ends.
//
// Created with new; shutdown closes the cache and the manager, joins the
// thread and deletes the cache, so the caller must not use it afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class IDeviceListener;
class INetworkManager;

// The words a cache's log lines differ in.
struct EntryCacheTexts {
    std::string kind;           // "server": "Server cache scan: ", "Clearing server cache: "
    std::string scanned;        // "network for server cache": "Scanning ... : user="
    std::string firstStart;     // logged when the thread starts
    std::string closedWarning;  // a getter on a closed cache
    std::string refreshLine;    // a forced refresh of an open cache
};

template <class Entry>
class EntryCache {
public:
    EntryCache(const EntryCache&) = delete;
    EntryCache& operator=(const EntryCache&) = delete;

    // Cuts the current wait short, or makes the next pass follow the
    // current scan at once.
    void refresh();
    // Closes the cache and the network manager, waits for the thread and
    // frees the cache.
    void shutdown();
    // Replaces the entries unless closed.
    void fill(const std::vector<Entry>& found);

protected:
    // manager may be null: the cache then never scans. releaseBit is the
    // cache's owner bit of the manager.
    EntryCache(IDeviceListener* device, INetworkManager* manager, uint32_t releaseBit,
               EntryCacheTexts texts);
    virtual ~EntryCache();

    // A copy of the entries; starts the thread on first use.
    std::vector<Entry> copyEntries();
    // One scan, without the cache's lock; what was found before a failure
    // stays in found.
    virtual void scan(INetworkManager& manager, std::vector<Entry>& found) = 0;
    virtual void logEntry(const Entry& entry, const DeviceID& id) = 0;

    IDeviceListener* const device;

private:
    void run();
    // Releases the manager and deletes the cache.
    void destroy();
    std::string title() const;

    INetworkManager* const networkManager;
    const uint32_t releaseBit;
    const EntryCacheTexts texts;
    bool started = false;
    bool closed = false;
    bool wake = false;
    std::recursive_mutex cacheMutex;
    std::condition_variable_any wakeCondition;
    std::vector<Entry> entries;
    std::thread thread;
};

}  // namespace tov_shared
