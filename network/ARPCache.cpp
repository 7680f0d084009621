/*
 * Collects the IPv4 addresses that answer arp-scan and hands out copies of the list, while one
 * background thread renews it. The first getAddresses call that finds the network tools starts
 * that thread; its loop in start scans without the lock, replaces the list under mtx and sleeps on
 * wakeUp until the interval ends, refresh asks or shutdown closes the cache. shutdown sets its
 * flags under mtx but joins after releasing it, because the loop needs mtx to see them and leave.
 * A closed cache is not opened again and keeps its last list.
 */
#include "network/ARPCache.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <chrono>
#include <regex>

#include "common/FileTools.h"
#include "common/InstalledInstance.h"
#include "common/Interface.h"
#include "common/StoppableCommand.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "network/LinuxNetwork.h"
#include "network/NetworkTools.h"

namespace tov_shared {

namespace {

constexpr int kScanBuffer = 4096;

}  // namespace

ARPCache::ARPCache() { ZLOG_INFO << "Network ARP server cache created"; }

ARPCache::~ARPCache() { shutdown(); }

ARPCache* ARPCache::getInstance() { return &InstalledInstance<ARPCache>::installedOrDefault(); }

std::vector<std::string> ARPCache::getAddresses() {
    std::lock_guard<std::mutex> lock(mtx);
    // started takes the result of scanner.start, so if that returns false the next call tries
    // again. The new thread's first step needs mtx and so waits until this call has returned its
    // copy.
    if (!started && !closed && NetworkTools().isNetworkAvailable()) {
        ZLOG_INFO << "Network ARP server discovery monitor starting up";
        started = scanner.start([this] {
            // The process's own work, whichever caller's thread asked first.
            User::revertThreadIdentity();
            start();
        });
    }
    if (closed)
        ZLOG_WARNING << "Request to initiate server cache collection denied. ARP server cache is closed";
    return addresses;
}

void ARPCache::refresh() {
    std::lock_guard<std::mutex> lock(mtx);
    if (!closed) ZLOG_INFO << "Forced refresh of network ARP server cache initiated";
    refreshRequested = true;
    wakeUp.notify_all();
}

void ARPCache::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (!closed) ZLOG_INFO << "Request to shutdown ARP server cache";
        closed = true;
        // closed ends the loop in start, which reads it under mtx; stopScan is atomic because
        // scanInterfaces and the running tool look at it without the lock.
        stopScan = true;
        refreshRequested = true;
        wakeUp.notify_all();
    }
    // Without the lock: the scanner needs it to finish its step.
    scanner.joinAll();
    ZLOG_INFO << "ARP Server cache shutdown";
}

bool ARPCache::parseScanOutput(const std::vector<std::string>& lines, std::vector<std::string>& result) {
    static const std::regex kAddressLine(
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?).*");
    for (const std::string& raw : lines) {
        // Tested before the line is looked at, so a full result gives false even if the remaining
        // lines hold only duplicates.
        if (result.size() >= MAX_ADDRESSES) return false;
        const std::string line = boost::algorithm::trim_copy(raw);
        if (!std::regex_match(line, kAddressLine)) continue;
        const std::string address = line.substr(0, line.find('\t'));
        // "10.0.0.1x" matches the pattern but is no address.
        if (!LinuxNetwork::isExactIPv4(address)) continue;
        if (std::find(result.begin(), result.end(), address) != result.end()) continue;
        result.push_back(address);
    }
    return result.size() < MAX_ADDRESSES;
}

// The loopback address is the first line, so it heads the list, but it is handed over only if at
// least one interface was scanned with exit status 0. Otherwise result stays as it was.
void ARPCache::scanInterfaces(std::vector<std::string>& result) {
    const std::vector<NetworkInterface> interfaces = Interface::getInterfaces(false);
    std::vector<std::string> lines{Interface::LOOPBACK};
    std::vector<std::string> found;
    bool anySucceeded = false;
    const std::string tool = LinuxNetwork::arpScanPath();
    for (const NetworkInterface& nic : interfaces) {
        ZLOG_INFO << "Scanning interface: " << nic;
        // Both conditions are asked again for each interface, as a single run may last up to
        // SCAN_TIMEOUT and either answer can change meanwhile.
        if (stopScan || !LinuxNetwork::isTrustedTool(tool)) break;
        CommandLine command(tool);
        command.args({"--interface=" + nic.getName(), "--localnet", "-g", "-q", "-r1"});
        std::vector<char> buffer(kScanBuffer);
        const int status = runStoppableCommand(command, buffer.data(), kScanBuffer, &lines, std::string(),
                                               SCAN_TIMEOUT, stopScan);
        if (status != 0) continue;
        anySucceeded = true;
        // The output of every interface so far, read again from its start:
        // each interface may still add addresses while the list has room.
        found.clear();
        parseScanOutput(lines, found);
    }
    if (anySucceeded) result.insert(result.end(), found.begin(), found.end());
}

void ARPCache::start() {
    std::unique_lock<std::mutex> lock(mtx);
    while (!closed) {
        // Scanning can take minutes, and getAddresses must not wait for it: until the new list is
        // ready, readers get the previous one.
        lock.unlock();
        ZLOG_INFO << "ARP Server cache scan";
        ZLOG_INFO << "Scanning network for ARP server cache";
        std::vector<std::string> scanned;
        // A failed scan must not end the loop. It leaves scanned empty, so the old list is cleared
        // below and the next scan comes after the usual pause.
        try {
            scanInterfaces(scanned);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error encountered while scanning network for ARP server cache: " << e.what();
        } catch (...) {
            ZLOG_WARNING << "Unspecified error encountered while scanning network for ARP server cache";
        }
        lock.lock();
        // Shut down during the scan: its possibly incomplete result is dropped and the list stays
        // as it was.
        if (closed) break;
        ZLOG_INFO << "Clearing ARP server cache";
        addresses.clear();
        for (size_t i = 0; i < scanned.size() && i < MAX_ADDRESSES; ++i) {
            ZLOG_TRACE << "   Found server during ARP scan at: " << scanned[i];
            addresses.push_back(scanned[i]);
        }
        ZLOG_INFO << "Adding " << scanned.size() << " entries to ARP server cache";

        ZLOG_INFO << "ARP Server cache paused";
        // At least a minute: a zero setting must not make the scanner spin.
        const int64_t minutes = std::max<int64_t>(1, DataHandler::getSettings()->getServerCache());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
        // Cleared under the lock that the wait releases, so a refresh from here on is seen by the
        // predicate. One made during the scan just ended causes no further scan.
        refreshRequested = false;
        wakeUp.wait_until(lock, deadline, [&] { return refreshRequested || closed; });
    }
    ZLOG_INFO << "Server cache ending";
    ended = true;
}

}  // namespace tov_shared
