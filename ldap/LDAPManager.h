// The process-wide master list of LDAP directory servers, and their scans.
// The configuration reader fills the list at start-up, the service
// connection adds, updates and removes servers at run time, and the
// configuration writer persists it.
//
// A scan of one server is one query (LDAPExecute). The periodic batch scans
// every listed server; a lazy scan reads one server soon after it was added
// or updated, or when the service asks for a contact synchronisation. Both
// run on threads the manager owns, never on the caller's: a lazy scan asked
// for while a batch runs waits in the pending list and is scanned at the end
// of that batch. shutdown() stops and joins them all.
//
// After every complete pass the completeness analysis compares the counts
// with the previous pass of the same configuration: a pass that shrank is
// read once more after a pause before it is accepted.
//
// Lock order: the settings object's lock and DataHandler::mtx, then the list
// lock, then the scan lock, then a record's lock; the thread list's lock is
// taken last and alone. Code holding these locks never calls back into the
// account operations of the settings object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldap/LDAPExecute.h"
#include "ldap/LDAPResults.h"
#include "ldap/LDAPServer.h"
#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class LDAPManager {
public:
    // What the agent knows of the device that owns a server.
    enum class DeviceState { Absent, Disabled, Enabled };
    using DeviceLookup = std::function<DeviceState(const std::string& deviceId)>;

    static constexpr std::chrono::milliseconds RESCAN_PAUSE{45000};

    static LDAPManager* getInstance() { return &instance; }
    static bool isEnabled() { return true; }
    // Lets the settings store read and write the "ldap-server<N>" sections
    // through this manager's list; once, before the configuration is read.
    static void installInSettings();
    // How a scan learns whether the server's device exists and is enabled;
    // the agent installs it at start-up. Without one every device counts as
    // present and enabled.
    static void setDeviceLookup(DeviceLookup lookup);
    // Tests: a shorter pause before a rescan, and tighter connection limits.
    static void setRescanPause(std::chrono::milliseconds pause);
    static void setQueryLimits(LDAPExecute::Limits limits);

    ~LDAPManager();

    // The manager takes the server over. A server whose SID is listed already
    // is not listed again: the listed one takes over the new device id.
    // Always true.
    bool addServer(std::shared_ptr<LDAPServer> server, bool requestScan);
    // Marks a listed server removed and takes it out of the list; false when
    // it is not listed.
    bool removeServer(const std::shared_ptr<LDAPServer>& server);
    std::vector<std::shared_ptr<LDAPServer>> getServers() const;
    std::shared_ptr<LDAPServer> findServer(const std::string& sid) const;
    // The listed servers of the device (ids compared exactly), in list order.
    std::vector<std::shared_ptr<LDAPServer>> findServersOfDevice(const DeviceID& device) const;
    // removeServer for every listed server of the device.
    void removeServersOfCode(const DeviceID& device);

    // A lazy scan of one server: started at once on a thread of its own
    // (true), or queued behind the running batch (false). A thread that
    // cannot be made throws std::system_error.
    bool requestScan(const std::shared_ptr<LDAPServer>& server);
    // One scan on the calling thread; never throws.
    void scanOne(const std::shared_ptr<LDAPServer>& server);
    // One batch on the calling thread: every listed server, then the lazy
    // scans that waited meanwhile.
    void performScans();
    // performScans on a thread of the manager's own, unless a batch still
    // runs; returns at once. What the periodic timer calls.
    bool startPeriodicScans();
    // Whether a batch runs now.
    bool isBusy() const;

    // The completeness analysis of one complete pass; true when it paused
    // and the query is to run again.
    bool analyzeResults(const LDAPServer& server, LDAPResultsTracker tracker);

    // Stops every scan (a query in progress gives up at its next wait, a
    // pause ends) and joins the scan threads. Later scan requests start
    // nothing. Safe from any thread but a scan thread; a second call waits
    // for the first.
    void shutdown();
    // Tests: undoes shutdown() once every thread is joined.
    void resume();

private:
    LDAPManager() = default;

    struct ScanThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Runs work on a new owned thread; false after shutdown.
    bool startThread(std::function<void()> work);
    // The list lock held.
    std::shared_ptr<LDAPServer> findServerLocked(const std::string& sid) const;
    std::vector<std::shared_ptr<LDAPServer>> findServersOfDeviceLocked(const DeviceID& device) const;
    bool removeServerLocked(const std::shared_ptr<LDAPServer>& server);
    void reapFinished();
    bool stopping() const { return stopped.load(); }
    // Waits up to the pause; false when a stop cut it short.
    bool pause();

    static LDAPManager instance;

    // The list lock: the master list and the analysis map. Held, it calls
    // only the scan lock's requestScan and the records' getters and setters.
    mutable std::mutex mtx;
    std::vector<std::shared_ptr<LDAPServer>> servers;
    std::map<std::string, LDAPResultsTracker> analysis;

    // The scan lock: pending list, busy and batch flags. Held, it only
    // starts or reaps threads (the thread list's lock).
    mutable std::mutex scanMtx;
    std::vector<std::shared_ptr<LDAPServer>> pending;
    bool busy = false;
    bool batchThread = false;  // a thread of startPeriodicScans runs

    std::mutex threadsMtx;  // scan threads
    std::list<ScanThread> threads;
    std::mutex shutdownMtx;  // one shutdown at a time
    std::atomic<bool> stopped{false};
    std::mutex pauseMtx;
    std::condition_variable pauseWake;
};

}  // namespace tov_shared
