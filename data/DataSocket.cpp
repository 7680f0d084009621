#include "data/DataSocket.h"

#include <exception>
#include <sstream>
#include <string>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/SocketMonitor.h"
#include "common/ZLog.h"
#include "data/Connection.h"

namespace tov_shared {

namespace {

// The monitor calls its owner without a lock and after close() may still be
// about to: it reaches the socket through this forwarder, which lives as
// long as the monitor's thread and holds the socket only weakly.
struct MonitorOwner : Listener {
    explicit MonitorOwner(std::weak_ptr<DataSocket> socket) : socket(std::move(socket)) {}
    void onMonitorTimeout() override {
        if (const auto held = socket.lock()) held->onMonitorTimeout();
    }
    std::weak_ptr<DataSocket> socket;
};

struct WatchedMonitor {
    WatchedMonitor(std::weak_ptr<DataSocket> socket, int64_t limit) : owner(std::move(socket)), monitor(owner, limit) {}
    MonitorOwner owner;
    SocketMonitor monitor;
};

std::shared_ptr<SocketMonitor> startMonitor(std::weak_ptr<DataSocket> socket, int64_t limit, ThreadOwner& threads) {
    const auto watched = std::make_shared<WatchedMonitor>(std::move(socket), limit);
    std::shared_ptr<SocketMonitor> monitor(watched, &watched->monitor);
    SocketMonitor::start(monitor, threads);
    return monitor;
}

}  // namespace

DataSocket::DataSocket(std::shared_ptr<SocketPool::Registry> pool, DeviceSettings* deviceSettings)
    : state(sNOT_CONNECTED), deviceSettings(deviceSettings), pool(std::move(pool)) {}

DataSocket::~DataSocket() { ZLOG_INFO << "Data socket destroyed"; }

SocketState DataSocket::getState() const {
    std::lock_guard<std::mutex> guard(lock);
    return state;
}

int32_t DataSocket::getAttempts() const {
    std::lock_guard<std::mutex> guard(lock);
    return attempts;
}

std::string DataSocket::describeLocked() const {
    std::ostringstream text;
    text << "DataSocket: state=" << state.getName() << ", attempts=" << attempts;
    return text.str();
}

std::ostream& operator<<(std::ostream& os, const DataSocket& socket) {
    return os << "DataSocket: state=" << socket.getState().getName() << ", attempts=" << socket.getAttempts();
}

bool DataSocket::connect(const DataRequest& dataRequest, bool isDownload) {
    std::lock_guard<std::mutex> guard(lock);
    if (state.getCode() != sNOT_CONNECTED.getCode()) return false;
    download = isDownload;
    state = sCONNECTING;
    request = dataRequest;
    ZLOG_INFO << "Generating a new connection: " << request;
    ++attempts;
    // A pool that stops takes no attempt: the request is refused.
    if (!startAttempt()) {
        state = sNOT_CONNECTED;
        return false;
    }
    return true;
}

bool DataSocket::startAttempt() {
    attempt = Connection::create(shared_from_this(), request.getSessionParams(), false, deviceSettings,
                                 pool->threads);
    return attempt != nullptr;
}

std::unique_ptr<HTTPSocket> DataSocket::connected(std::unique_ptr<HTTPSocket> socket) {
    ZLOG_INFO << "Data connection established: " << *this;
    std::shared_ptr<IDataTransfer> transfer;
    DataRequest started;
    HTTPSocket* held = nullptr;  // the socket, once this object owns it
    bool writeFailed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        attempt.reset();
        if (closed) {
            // Closed while connecting: no transfer starts. Given up below,
            // without the lock.
        } else {
            const std::string line = request.getSessionParams().toJSON() + "\n";
            ZLOG_INFO << "Data socket sending initial package: " << line;
            writeFailed = socket->write(line) < 0;
        }
        if (!closed && !writeFailed) {
            state = sCONNECTED;
            held = socket.get();
            connection = std::move(socket);
            ZLOG_INFO << "Setting up timeouts for request: " << request;
            const int64_t timeout = request.getSessionParams().getDataTimeOut();
            // 0 is no idle limit: no socket time-out and no monitor.
            if (timeout > 0) connection->setTimeout(timeout);
            ZLOG_INFO << "Set data socket timeout: " << timeout << " ms for " << describeLocked();
            started = request;
        }
    }
    if (writeFailed) {
        // Handed back: the connection closes it.
        connectFailed();
        return socket;
    }
    // The spooler is made without the lock: its maker may take locks of its
    // own. This object holds the connection from here on, and the spooler
    // uses it while it holds this object.
    if (held) transfer = pool->makeTransfer(started, held, shared_from_this(), deviceSettings, isDownload());
    if (transfer) {
        std::lock_guard<std::mutex> guard(lock);
        spooler = transfer;
        const int64_t timeout = started.getSessionParams().getDataTimeOut();
        if (timeout > 0 && !finished) monitor = startMonitor(weak_from_this(), timeout, pool->threads);
    } else if (held) {
        ZLOG_ERROR << "No data spooler for: " << *this;
    }
    if (!transfer) {
        giveUp(held ? "no data spooler" : "closed while connecting");
        return socket;
    }
    // On this thread, the data connection's, which the pool owns.
    transfer->start();
    return nullptr;
}

void DataSocket::connectFailed() {
    bool retry = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        ZLOG_INFO << "Data connection failed: " << describeLocked();
        attempt.reset();
        if (attempts <= 1 && !closed) {
            ++attempts;
            ZLOG_INFO << "Retrying data connection: " << describeLocked();
            retry = startAttempt();
        }
    }
    if (!retry) giveUp("connection failed");
}

void DataSocket::giveUp(const char* why) {
    rollbackRevision();
    ZLOG_INFO << "Data connection giving up: " << *this << " (" << why << ")";
    finish();
}

void DataSocket::close() {
    std::shared_ptr<Connection> connecting;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return;
        closed = true;
        connecting = attempt;
        try {
            if (connection) connection->close(true);
        } catch (const std::exception&) {
            ZLOG_WARNING << "Unknown error thrown during data socket close.";
        }
    }
    // An attempt in progress ends now and reports a failure, which gives up.
    if (connecting) connecting->close();
}

void DataSocket::onMonitorTimeout() {
    {
        std::lock_guard<std::mutex> guard(lock);
        monitor.reset();
    }
    ZLOG_INFO << "Data socket idle time-out: " << *this;
    close();
}

void DataSocket::finish() {
    std::shared_ptr<SocketMonitor> watching;
    std::shared_ptr<IDataTransfer> transfer;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (finished) return;
        finished = true;
        watching = std::move(monitor);
        transfer = spooler.lock();
        spooler.reset();
    }
    try {
        if (watching) watching->close();
        if (transfer) transfer->stop();
    } catch (const std::exception&) {
        ZLOG_WARNING << "Unknown error thrown during data socket close.";
    }
    pool->remove(this);
}

void DataSocket::rollbackRevision() {
    DataRequest failed;
    {
        std::lock_guard<std::mutex> guard(lock);
        failed = request;
    }
    if (!pool->hooks.rollbackRevision) return;
    try {
        pool->hooks.rollbackRevision(failed);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Revision rollback failed for " << failed.getResource() << ": " << e.what();
    }
}

void DataSocket::dataError(const std::exception& e) {
    rollbackRevision();
    ZLOG_INFO << "Data request data error: " << e.what();
    finish();
}

void DataSocket::socketError(const std::exception& e) {
    rollbackRevision();
    ZLOG_INFO << "Data request socket error: " << *this << ", error=" << e.what();
    finish();
}

void DataSocket::requestComplete() {
    ZLOG_INFO << "Data request complete: " << *this;
    finish();
}

void DataSocket::requestStarted() {
    ZLOG_INFO << "Data request started: " << *this;
    refreshMonitor(0);
}

void DataSocket::refreshMonitor(int64_t /*bytes*/) {
    std::shared_ptr<SocketMonitor> watching;
    {
        std::lock_guard<std::mutex> guard(lock);
        watching = monitor;
        if (watching && connection)
            ZLOG_TRACE << "Data socket monitor being refreshed: " << connection->getURL();
    }
    if (watching) watching->refresh();
    // Activity keeps the ordering session alive also without an idle limit
    // of the transfer's own.
    pool->refreshSession(this);
}

}  // namespace tov_shared
