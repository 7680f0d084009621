// The notification channel of one device: one long-lived HTTPS GET to the
// notification host the redirect server named, carrying the entry token as
// the query parameter "EntryToken". The service answers with one JSON event
// per line; each becomes a TriggerEvent handed to the owner. An idle
// watchdog ends the channel when no line came for the idle limit.
//
// Lifetime: create() and start() on the owner's thread. The reader runs on a
// thread of the ThreadOwner start() is given, which lists and joins it; the
// reader keeps the channel alive with a share of it until it ends, and the
// owner may keep its own share. The owner is told once, through
// connectionClosed. shutdown() may come from any thread at any time; it
// force-closes the socket so that a reader blocked in a read ends at once.
// After the channel is closed the reader touches neither the owner nor the
// device settings. The owner (IPersistNotification) must outlive the reader:
// it joins the reader's ThreadOwner before it goes.
//
// Locking: lock guards closed (its change), socket (its replacement and the
// forced close), monitor, watchdog, notifying and reader. The reader hands
// each event to the owner under it, so a shutdown never overtakes an event
// being handled. It stays recursive because that handling may end the
// channel on the reader's own thread (a command that retires or relaunches
// the device stops its trigger logic, which shuts this channel down). Taken
// before the owner's locks; connectionClosed and the watchdog's close are
// called without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Listener.h"
#include "trigger/IPersistNotification.h"
#include "trigger/ProvisionWrapper.h"

namespace tov_shared {

class DeviceSettings;
class HTTPSocket;
class SocketMonitor;
class ThreadOwner;
class User;

class PersistConnection : public Listener, public std::enable_shared_from_this<PersistConnection> {
public:
    // No line for this long ends the channel.
    static constexpr int64_t IDLE_LIMIT_MS = 60000;
    // Query parameter that carries the entry token; never a header.
    static constexpr const char* ENTRY_TOKEN = "EntryToken";

    // A new channel, nothing opened yet. Reads the account and the device id
    // from settings now, while the device surely exists.
    static std::shared_ptr<PersistConnection> create(IPersistNotification* owner,
                                                     const ProvisionWrapper& wrapper,
                                                     DeviceSettings* settings);
    ~PersistConnection() override;
    PersistConnection(const PersistConnection&) = delete;
    PersistConnection& operator=(const PersistConnection&) = delete;

    // Starts the reader on a thread of readers. False when readers refuses
    // (it is being joined): the channel is then shut down, the owner told.
    bool start(ThreadOwner& readers);
    // Ends the channel; the first call tells the owner (after releasing this
    // object's lock), later calls do nothing. Always 0.
    int32_t shutdown();
    bool isConnected() const { return connected.load(); }
    bool hasReceived() const { return received.load(); }

    // The idle watchdog's call-back (watchdog thread).
    void onMonitorTimeout() override;

    // Test seam for in-process tests: the idle limit of channels created from
    // now on; 0 or less restores IDLE_LIMIT_MS.
    static void setIdleLimitForTesting(int64_t ms);

private:
    PersistConnection(IPersistNotification* owner, const ProvisionWrapper& wrapper,
                      DeviceSettings* settings);

    void readPersistent();
    void readEvents();
    // The reader's last step: waits until no shutdown is still telling the
    // owner and the watchdog thread has let go of its monitor.
    void awaitCallbacks();

    const ProvisionWrapper wrapper;
    IPersistNotification* const owner;  // not owned
    std::atomic<bool> closed{false};    // set once, under lock
    std::unique_ptr<HTTPSocket> socket;  // written under lock by the reader
    std::atomic<bool> connected{false};
    std::atomic<bool> received{false};
    User* const user;                // the account; only before the channel closes
    const std::string deviceLog;     // log form of the device id
    const int64_t idleLimit;
    std::recursive_mutex lock;
    std::shared_ptr<SocketMonitor> monitor;    // attached watchdog, or null
    std::weak_ptr<SocketMonitor> watchdog;     // the one the reader attached
    ThreadOwner* threads = nullptr;            // start's: runs the reader and its watchdog
    int notifying = 0;                         // shutdowns calling connectionClosed
    std::condition_variable_any notified;      // notifying dropped
    std::thread::id reader;

    static std::atomic<int64_t> testIdleLimit;
};

}  // namespace tov_shared
