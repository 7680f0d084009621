#include "trigger/PersistConnection.h"

#include <chrono>
#include <exception>
#include <sstream>

#include "device/DeviceSettings.h"
#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/SocketMonitor.h"
#include "common/ThreadOwner.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/StatusCodeCmd.h"
#include "trigger/TriggerEvent.h"

namespace tov_shared {

std::atomic<int64_t> PersistConnection::testIdleLimit{0};

namespace {

std::string deviceLogOf(DeviceSettings* settings) {
    if (!settings) return std::string();
    try {
        std::ostringstream text;
        text << settings->getDeviceID();
        return text.str();
    } catch (const std::exception&) {
        return std::string();
    }
}

// Ends the connect steps of the reader without an error line: the channel
// was shut down while they ran.
struct ClosedWhileConnecting {};

}  // namespace

void PersistConnection::setIdleLimitForTesting(int64_t ms) { testIdleLimit.store(ms); }

std::shared_ptr<PersistConnection> PersistConnection::create(IPersistNotification* owner,
                                                             const ProvisionWrapper& wrapper,
                                                             DeviceSettings* settings) {
    return std::shared_ptr<PersistConnection>(new PersistConnection(owner, wrapper, settings));
}

PersistConnection::PersistConnection(IPersistNotification* owner_, const ProvisionWrapper& wrapper_,
                                     DeviceSettings* settings_)
    : wrapper(wrapper_),
      owner(owner_),
      user(settings_ ? settings_->getUser() : nullptr),
      deviceLog(deviceLogOf(settings_)),
      idleLimit(testIdleLimit.load() > 0 ? testIdleLimit.load() : IDLE_LIMIT_MS) {}

PersistConnection::~PersistConnection() = default;

bool PersistConnection::start(ThreadOwner& readers) {
    std::shared_ptr<PersistConnection> self = shared_from_this();
    threads = &readers;
    if (readers.start([self] { self->readPersistent(); })) return true;
    ZLOG_WARNING << "Persistent connection not started: its owner is stopping";
    shutdown();
    return false;
}

int32_t PersistConnection::shutdown() {
    std::shared_ptr<SocketMonitor> watching;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (closed) return 0;
        closed = true;
        ZLOG_INFO << "Tearing down persistent connection";
        watching = std::move(monitor);
        // A reader blocked in a read would stay there until the service sends
        // or hangs up; taking the socket away ends the read now. The reader's
        // own shutdown leaves the socket for its orderly close.
        if (socket && std::this_thread::get_id() != reader) socket->close(true);
        ++notifying;
    }
    // Without the lock: closing waits for a running time-out call-back, which
    // takes it.
    if (watching) watching->close();
    owner->connectionClosed(this);
    ZLOG_INFO << "Persistent connection shutdown";
    std::lock_guard<std::recursive_mutex> guard(lock);
    --notifying;
    notified.notify_all();
    return 0;
}

void PersistConnection::onMonitorTimeout() {
    ZLOG_WARNING << "Persistant connection timed out..closing connection";
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        monitor.reset();
    }
    shutdown();
}

void PersistConnection::readPersistent() {
    try {
        // The user and the settings are touched only while the channel is
        // open: a closed channel's device may already be gone.
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            reader = std::this_thread::get_id();
            if (closed) throw ClosedWhileConnecting();
            if (user) user->impersonate();
        }
        ZLOG_INFO << "Connecting to notification server: " << wrapper.getHost();
        HTTPSocket::Parameters params;
        params[ENTRY_TOKEN] = wrapper.getEntryToken();

        // The connect runs as the process (as HTTPSocket does for an owner),
        // with the identity switches made here under the lock.
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (closed) throw ClosedWhileConnecting();
            socket.reset(new HTTPSocket(URL(wrapper.getHost()), nullptr));
            if (user) user->revertIdentity();
        }
        try {
            socket->connect();
        } catch (const std::exception& e) {
            // The request below connects again and reports the failure.
            ZLOG_DEBUG1 << "Notification server connect failed: " << e.what();
        }
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (closed) throw ClosedWhileConnecting();
            if (user) user->impersonate();
            // Never attached to a closed channel: its watchdog would outlive it.
            monitor = SocketMonitor::create(*this, idleLimit);
            watchdog = monitor;
            SocketMonitor::start(monitor, *threads);
            connected = true;
            StatusCodeCmd::setConnected(true);
        }

        int64_t sent = -1;
        if (socket->isConnected()) {
            // Under the lock, so that a shutdown's forced close cannot make
            // the request connect again.
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (closed) throw ClosedWhileConnecting();
            sent = socket->sendGet(params);
        } else {
            sent = socket->sendGet(params);
        }
        if (closed) throw ClosedWhileConnecting();
        if (sent < 0) {
            ZLOG_WARNING << "Error connecting to notification server";
        } else if (socket->readHeaders() < 0) {
            if (closed) throw ClosedWhileConnecting();
            ZLOG_WARNING << "Error reading from notification server: " << socket->getStatusCode();
        } else {
            ZLOG_INFO << "Notification connection established: " << deviceLog;
            readEvents();
            ZLOG_INFO << "Monitor closed for persistant connection";
        }
    } catch (const ClosedWhileConnecting&) {
    } catch (const std::exception& e) {
        // After a shutdown the failure is only the taken-away socket.
        if (closed)
            ZLOG_DEBUG1 << "Notification read ended by shutdown: " << e.what();
        else
            ZLOG_WARNING << "Error reading notification : " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Error reading notification";
    }

    shutdown();
    if (socket) socket->close(false);
    awaitCallbacks();
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // shutdown() detached it; nothing may attach one after the close.
        if (monitor) monitor = monitor->close();
    }
    // The reader's share of the channel goes with it.
    ZLOG_INFO << "Deleting persistent connection: " << static_cast<const void*>(this);
}

void PersistConnection::readEvents() {
    while (!closed) {
        std::string line;
        const int64_t count = socket->readLine(line);
        std::lock_guard<std::recursive_mutex> guard(lock);
        // A shutdown took the socket away: the end, not a read error.
        if (closed) return;
        if (count < 0) throw io_exception("monitor socket error");
        // An empty line and the end of the stream both read as empty.
        if (line.empty()) throw io_exception("Empty notification read");
        // Every line, NOOP included, counts as activity.
        if (monitor) monitor->refresh();
        TriggerEvent event = TriggerEvent::fromJSON(line);
        // The event's log form, not the raw line: the line carries credentials.
        ZLOG_TRACE << "Trigger event json=" << event << ", instance=" << static_cast<const void*>(this);
        owner->notify(event, line);
        received = true;
    }
}

void PersistConnection::awaitCallbacks() {
    {
        std::unique_lock<std::recursive_mutex> guard(lock);
        notified.wait(guard, [this] { return notifying == 0; });
    }
    // The watchdog thread holds its monitor until its call-back, if any, has
    // returned; the call-back reaches into this object.
    while (!watchdog.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace tov_shared
