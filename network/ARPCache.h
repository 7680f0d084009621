// The process-wide list of the LAN's IPv4 addresses that the SMB server
// search asks for their names: "127.0.0.1" and every address that answers
// an ARP scan of a LAN interface, at most MAX_ADDRESSES. A scanner thread,
// started by the first read that finds the tools, runs arp-scan of the
// installation folder over the interfaces, replaces the list, pauses for
// the configured server-cache minutes and scans again; it works as the
// process, whichever caller's thread started it. Readers get a copy at once
// and never wait for a scan. The cache owns the scanner and joins it in
// shutdown, which also ends a running arp-scan.
//
// Locking: mtx guards started, closed, refreshRequested, ended and
// addresses; no tool runs and nothing calls out to another object under it
// but the network-tool probe, which never comes back here. The scanner's
// own ThreadOwner keeps shutdowns one at a time: a second waits for the
// first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadOwner.h"

namespace tov_shared {

class ARPCache {
public:
    static constexpr size_t MAX_ADDRESSES = 2048;
    // Limit of one arp-scan run, in milliseconds.
    static constexpr int64_t SCAN_TIMEOUT = 600000;

    // The agent's services build the process's cache; a test may build
    // caches of its own.
    ARPCache();
    // Shuts the scanner down.
    ~ARPCache();
    ARPCache(const ARPCache&) = delete;
    ARPCache& operator=(const ARPCache&) = delete;

    // The cache the agent's services installed (InstalledInstance), else
    // the process's default one.
    static ARPCache* getInstance();

    // A copy of the addresses of the last scan; empty until the first scan
    // has ended. Starts the scanner when the network tools are present.
    std::vector<std::string> getAddresses();
    // Ends the current pause early.
    void refresh();
    // Stops the scanner and waits for it; a second call waits for the first.
    void shutdown();
    // Runs one scan of every LAN interface, appending to addresses.
    void scanInterfaces(std::vector<std::string>& addresses);

    // Appends the addresses of arp-scan output lines (an address, a tab and
    // a hardware address) not yet in result, up to MAX_ADDRESSES; false
    // once the result is full.
    static bool parseScanOutput(const std::vector<std::string>& lines, std::vector<std::string>& result);

private:
    void start();

    bool started = false;
    bool closed = false;
    bool refreshRequested = false;
    bool ended = false;
    std::atomic<bool> stopScan{false};  // set by shutdown: ends the arp-scan run
    std::mutex mtx;
    std::condition_variable wakeUp;
    std::vector<std::string> addresses;
    ThreadOwner scanner;  // last: joined before the members it uses go
};

}  // namespace tov_shared
