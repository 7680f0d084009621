/*
 * Keeps the shared list of directory servers and decides when each is scanned, on which thread,
 * and whether a shrunken result is read again. Servers enter through addServer; requestScan then
 * starts a thread, or queues the server while a batch is busy. performScans works through a
 * snapshot of the list and then the queue, and both routes end in scanOne, which runs the query.
 * List, queue, thread list and tunable settings have separate mutexes, and functions ending in
 * Locked expect the list mutex held.
 */
#include "ldap/LDAPManager.h"

#include <algorithm>
#include <exception>

#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "config/IDirectoryServers.h"

namespace tov_shared {

namespace {

// Defined before the manager, so they outlive its destructor's joins.
std::mutex settingsMtx;  // the three process-wide knobs below
LDAPManager::DeviceLookup deviceLookup;
std::chrono::milliseconds rescanPause = LDAPManager::RESCAN_PAUSE;
LDAPExecute::Limits queryLimits;

}  // namespace

LDAPManager LDAPManager::instance;

namespace {

// The lookup is copied under the lock and called after its release, so a lookup that reaches
// setDeviceLookup cannot deadlock here.
LDAPManager::DeviceState deviceStateOf(const std::string& deviceId) {
    LDAPManager::DeviceLookup lookup;
    {
        std::lock_guard<std::mutex> lock(settingsMtx);
        lookup = deviceLookup;
    }
    return lookup ? lookup(deviceId) : LDAPManager::DeviceState::Enabled;
}

// The master list as the settings store sees it.
class SettingsDirectory : public IDirectoryServers {
public:
    // Servers read from the settings are listed without a scan of their own. A sid listed already
    // only moves that server to the record's device.
    void addServer(const Record& r) override {
        LDAPManager::getInstance()->addServer(
            std::make_shared<LDAPServer>(DeviceID(r.did), r.sid, r.host, r.port, r.ssl, r.security,
                                         r.principal, r.password),
            false);
    }
    std::vector<Record> getServers() override {
        std::vector<Record> records;
        for (const auto& server : LDAPManager::getInstance()->getServers()) {
            Record r;
            r.did = server->getDeviceID().getID();
            r.sid = server->getSID();
            const LDAPServer::Connection c = server->getConnection();
            r.host = c.host;
            r.port = c.port;
            r.ssl = c.ssl;
            r.security = c.security;
            r.principal = c.principal;
            r.password = c.password;
            records.push_back(std::move(r));
        }
        return records;
    }
    void removeServersOfDevice(const std::string& did) override {
        LDAPManager::getInstance()->removeServersOfCode(DeviceID(did));
    }
};

}  // namespace

void LDAPManager::installInSettings() {
    // Static, because install receives its address and the object must outlast this call. It holds
    // no state of its own.
    static SettingsDirectory directory;
    IDirectoryServers::install(&directory);
}

void LDAPManager::setDeviceLookup(DeviceLookup lookup) {
    std::lock_guard<std::mutex> lock(settingsMtx);
    deviceLookup = std::move(lookup);
}

void LDAPManager::setRescanPause(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(settingsMtx);
    rescanPause = pause;
}

void LDAPManager::setQueryLimits(LDAPExecute::Limits limits) {
    std::lock_guard<std::mutex> lock(settingsMtx);
    queryLimits = limits;
}

LDAPManager::~LDAPManager() { shutdown(); }

// The sid decides what is a duplicate, not the pointer. If S1 is listed for device A and a new S1
// arrives for device B, the listed object stays and its device becomes B; the new object's host,
// port and login are not taken over, and no scan is requested even with scan set.
bool LDAPManager::addServer(std::shared_ptr<LDAPServer> server, bool scan) {
    if (!server) return true;
    std::lock_guard<std::mutex> lock(mtx);
    std::shared_ptr<LDAPServer> listed = findServerLocked(server->getSID());
    if (listed) {
        ZLOG_INFO << "Attempt to add duplicate LDAP server to master server list: " << *server;
        ZLOG_INFO << "Adjusting provider DID to match updated owner";
        listed->setDeviceID(server->getDeviceID());
        return true;
    }
    ZLOG_INFO << "Adding LDAP server to master server list: " << *server;
    servers.push_back(server);
    if (scan) requestScan(server);
    return true;
}

bool LDAPManager::removeServer(const std::shared_ptr<LDAPServer>& server) {
    std::lock_guard<std::mutex> lock(mtx);
    return removeServerLocked(server);
}

// Finds the record by pointer, so another object with the same sid is reported as not listed.
bool LDAPManager::removeServerLocked(const std::shared_ptr<LDAPServer>& server) {
    auto at = std::find(servers.begin(), servers.end(), server);
    if (!server || at == servers.end()) {
        ZLOG_WARNING << "LDAP server not listed in master server list: "
                     << static_cast<const void*>(server.get());
        return false;
    }
    ZLOG_INFO << "Removing LDAP server from master server list: " << static_cast<const void*>(server.get());
    // A scan may still hold this record through its snapshot or the queue after the erase; the
    // flag is what makes scanOne skip it.
    server->setRemoved(true);
    servers.erase(at);
    return true;
}

// Callers can iterate over the copy without the lock, but the records in it are shared.
std::vector<std::shared_ptr<LDAPServer>> LDAPManager::getServers() const {
    std::lock_guard<std::mutex> lock(mtx);
    return servers;
}

std::shared_ptr<LDAPServer> LDAPManager::findServer(const std::string& sid) const {
    std::lock_guard<std::mutex> lock(mtx);
    return findServerLocked(sid);
}

std::shared_ptr<LDAPServer> LDAPManager::findServerLocked(const std::string& sid) const {
    for (const auto& server : servers)
        if (server->getSID() == sid) return server;
    return nullptr;
}

std::vector<std::shared_ptr<LDAPServer>> LDAPManager::findServersOfDevice(const DeviceID& device) const {
    std::lock_guard<std::mutex> lock(mtx);
    return findServersOfDeviceLocked(device);
}

std::vector<std::shared_ptr<LDAPServer>> LDAPManager::findServersOfDeviceLocked(const DeviceID& device) const {
    std::vector<std::shared_ptr<LDAPServer>> found;
    for (const auto& server : servers)
        if (server->getDeviceID().getID() == device.getID()) found.push_back(server);
    return found;
}

void LDAPManager::removeServersOfCode(const DeviceID& device) {
    std::lock_guard<std::mutex> lock(mtx);
    for (const auto& server : findServersOfDeviceLocked(device)) removeServerLocked(server);
}

bool LDAPManager::requestScan(const std::shared_ptr<LDAPServer>& server) {
    if (!server) return false;
    std::lock_guard<std::mutex> lock(scanMtx);
    if (busy) {
        if (std::find(pending.begin(), pending.end(), server) == pending.end())
            pending.push_back(server);
        else
            ZLOG_INFO << "Request for lazy LDAP server scan already exists for " << *server;
        ZLOG_INFO << "LDAP server scan currently busy, lazy scan pending for: " << *server;
        return false;
    }
    ZLOG_INFO << "Activating lazy LDAP server scan: " << *server;
    // The lambda owns a share of the record, so the server stays alive until the thread is done
    // even if it leaves the list meanwhile.
    std::shared_ptr<LDAPServer> record = server;
    if (!startThread([this, record] { scanOne(record); })) {
        ZLOG_INFO << "LDAP scans are stopped, no scan for: " << *server;
        return false;
    }
    return true;
}

void LDAPManager::scanOne(const std::shared_ptr<LDAPServer>& server) {
    if (!server) return;
    std::string host;
    try {
        host = server->getHost();
        const DeviceState state = deviceStateOf(server->getDeviceID().getID());
        const bool removed = server->isRemoved();
        ZLOG_INFO << "LDAP server scan requested for: " << *server << ", removed=" << (removed ? 1 : 0);
        // Checked right before the query, because a queued or snapshotted server may have been
        // removed, or its device disabled, since the request was made.
        if (state != DeviceState::Enabled || removed || stopping()) return;
        LDAPExecute::Limits limits;
        {
            std::lock_guard<std::mutex> lock(settingsMtx);
            limits = queryLimits;
        }
        LDAPExecute query(limits, [this] { return stopping(); });
        query.query(*server);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error caught processing LDAP server " << host << ", error=" << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unknown error caught processing LDAP server " << host;
    }
}

void LDAPManager::performScans() {
    // The snapshot is taken before busy is set. A scan requested in between finds busy false and
    // gets its own thread; one requested later lands in pending.
    const std::vector<std::shared_ptr<LDAPServer>> listed = getServers();
    {
        std::lock_guard<std::mutex> lock(scanMtx);
        busy = true;
    }
    if (!listed.empty()) {
        ZLOG_INFO << "Periodic LDAP server scan starting";
        for (const auto& server : listed) {
            if (stopping()) break;
            scanOne(server);
        }
        ZLOG_INFO << "Periodic LDAP server scan ending";
    }
    std::vector<std::shared_ptr<LDAPServer>> waiting;
    {
        std::lock_guard<std::mutex> lock(scanMtx);
        waiting = pending;
    }
    if (!waiting.empty()) {
        ZLOG_INFO << "Lazy LDAP server scan starting";
        for (const auto& server : waiting) {
            // After a stop the loop only clears the entries. The scan runs before scanMtx is
            // taken, so requestScan is not blocked by a long query.
            if (!stopping()) scanOne(server);
            std::lock_guard<std::mutex> lock(scanMtx);
            pending.erase(std::remove(pending.begin(), pending.end(), server), pending.end());
        }
        ZLOG_INFO << "Lazy LDAP server scan ending";
    }
    std::lock_guard<std::mutex> lock(scanMtx);
    busy = false;
}

bool LDAPManager::startPeriodicScans() {
    std::lock_guard<std::mutex> lock(scanMtx);
    if (batchThread) {
        ZLOG_INFO << "Periodic LDAP server scan still running, this period's scan is skipped";
        return false;
    }
    // Set before the thread exists, because busy turns true only once performScans is under way,
    // and a second call could otherwise start another batch before that.
    batchThread = true;
    const bool started = startThread([this] {
        performScans();
        std::lock_guard<std::mutex> done(scanMtx);
        batchThread = false;
    });
    if (!started) batchThread = false;
    return started;
}

bool LDAPManager::isBusy() const {
    std::lock_guard<std::mutex> lock(scanMtx);
    return busy;
}

// Tests the stop flag under threadsMtx, the lock under which shutdown sets it, so a thread is
// either listed in time to be joined or not started at all.
bool LDAPManager::startThread(std::function<void()> work) {
    reapFinished();
    std::lock_guard<std::mutex> lock(threadsMtx);
    if (stopping()) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    ScanThread entry;
    entry.done = done;
    entry.thread = std::thread([work = std::move(work), done] {
        // Whoever asked, the scan reads the trust store as the process.
        User::revertThreadIdentity();
        try {
            work();
        } catch (...) {
            // scanOne logs its own failures; nothing else may end the process.
        }
        *done = true;
    });
    threads.push_back(std::move(entry));
    return true;
}

// Joins outside threadsMtx. Callers may hold scanMtx, which a batch thread needs at its end; that
// cannot deadlock, because a thread is joined here only once its done flag shows that its work is
// over.
void LDAPManager::reapFinished() {
    std::list<ScanThread> finished;
    {
        std::lock_guard<std::mutex> lock(threadsMtx);
        for (auto it = threads.begin(); it != threads.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), threads, it);
            it = next;
        }
    }
    for (ScanThread& entry : finished)
        if (entry.thread.joinable()) entry.thread.join();
}

bool LDAPManager::pause() {
    std::chrono::milliseconds span;
    {
        std::lock_guard<std::mutex> lock(settingsMtx);
        span = rescanPause;
    }
    std::unique_lock<std::mutex> lock(pauseMtx);
    // wait_for yields the predicate's value: false when the span ran out undisturbed, true when a
    // stop came. The negation turns that into permission to go on.
    return !pauseWake.wait_for(lock, span, [this] { return stopping(); });
}

void LDAPManager::shutdown() {
    std::lock_guard<std::mutex> one(shutdownMtx);
    {
        std::lock_guard<std::mutex> lock(threadsMtx);
        stopped = true;
    }
    { std::lock_guard<std::mutex> order(pauseMtx); }
    // The empty lock of pauseMtx just above closes a gap: a pausing thread may have tested the
    // flag before it was set without waiting yet. Afterwards it either waits and gets this
    // wake-up, or sees the flag.
    pauseWake.notify_all();
    std::list<ScanThread> running;
    {
        std::lock_guard<std::mutex> lock(threadsMtx);
        running.swap(threads);
    }
    for (ScanThread& entry : running)
        if (entry.thread.joinable() && entry.thread.get_id() != std::this_thread::get_id()) entry.thread.join();
}

void LDAPManager::resume() {
    // Makes this call wait for a shutdown that is still joining, so the flag is not cleared under
    // it.
    std::lock_guard<std::mutex> one(shutdownMtx);
    std::lock_guard<std::mutex> lock(threadsMtx);
    if (threads.empty()) stopped = false;
}

// Grants one repeat for a shrunken result. Say 50 contacts are stored with fails 0 and a pass
// finds 40: the record keeps 50 and fails becomes 1. If the repeat finds 40 again, fails is no
// longer below 1, so 40 is stored as the new baseline.
bool LDAPManager::analyzeResults(const LDAPServer& server, LDAPResultsTracker tracker) {
    const std::string key = server.getKey();
    LDAPResultsTracker rescan;
    {
        std::lock_guard<std::mutex> lock(mtx);
        ZLOG_INFO << "Analyzing LDAP results=" << tracker << ", key=" << key;
        auto stored = analysis.find(key);
        if (stored == analysis.end()) {
            ZLOG_INFO << "Analyze LDAP result, no rescan required: reason=no previous scan, key=" << key;
            tracker.passes = 1;
            ZLOG_INFO << "Analyze LDAP result, storing result=" << tracker;
            analysis[key] = tracker;
            return false;
        }
        const LDAPResultsTracker previous = stored->second;
        ZLOG_INFO << "Analyze LDAP result, previous result=" << previous;
        const int32_t forceFail = DataHandler::getSettings()->getLdapForceFail();
        bool again = false;
        // The zero test keeps the modulo from dividing by zero. With forceFail 3 and stored passes
        // 2, (2 + 1) % 3 is 0, so this pass is repeated whatever its counts.
        if (forceFail != 0 && (previous.passes + 1) % forceFail == 0) {
            ZLOG_INFO << "Analyze LDAP result, rescan required: reason=forced debug failure, key=" << key;
            again = true;
        } else if (tracker.contacts < previous.contacts || tracker.groups < previous.groups) {
            if (previous.fails < 1) {
                again = true;
            } else {
                ZLOG_INFO << "Analyze LDAP result, no rescan required: reason=rescan max reached, key=" << key;
            }
        } else {
            ZLOG_INFO << "Analyze LDAP result, no rescan required: reason=results deemed complete, key=" << key;
        }
        if (!again) {
            tracker.passes = previous.passes + 1;
            ZLOG_INFO << "Analyze LDAP result, storing result=" << tracker;
            analysis[key] = tracker;
            return false;
        }
        rescan = LDAPResultsTracker(previous.fails + 1, previous.groups, previous.contacts, previous.passes + 1);
        ZLOG_INFO << "Analyze LDAP result, storing result=" << rescan;
        analysis[key] = rescan;
        ZLOG_INFO << "Analyze LDAP result, rescan required: pause and rescan started, key=" << key;
    }
    // The pause holds no lock: the notifications go on meanwhile.
    return pause();
}

}  // namespace tov_shared
