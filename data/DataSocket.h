// One outgoing data connection of one transfer. It connects through a
// Connection on a thread the pool owns (a second attempt at once when the
// first fails), sends the ordering session's parameters as its first line,
// sets the socket's time-out, runs the transfer's spooler on that same
// thread beside an idle monitor, and hears the
// spooler's reports. Finishing stops monitor and spooler and takes the
// socket off its pool's list; a failed transfer's revision is rolled back.
//
// Held by shared_ptr: by the pool's list while listed, by the connection
// attempt while it runs (the transfer included), by the spooler until it
// ends; the last one frees it. Its own lock is never held while it calls into the pool, the
// session layer or the monitor, so shutdown, an idle time-out and a
// transfer's reports cannot wait on each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "common/Listener.h"
#include "data/DataRequest.h"
#include "data/IDataListener.h"
#include "data/ISocketListener.h"
#include "data/SocketPool.h"
#include "data/SocketState.h"

namespace tov_shared {

class Connection;
class DeviceSettings;
class HTTPSocket;
class SocketMonitor;

class DataSocket : public ISocketListener,
                   public IDataListener,
                   public Listener,
                   public std::enable_shared_from_this<DataSocket> {
public:
    DataSocket(std::shared_ptr<SocketPool::Registry> pool, DeviceSettings* deviceSettings);
    ~DataSocket() override;
    DataSocket(const DataSocket&) = delete;
    DataSocket& operator=(const DataSocket&) = delete;

    // Only from NOT_CONNECTED; false otherwise, changing nothing, and when
    // the pool takes no more threads.
    bool connect(const DataRequest& request, bool download);

    // ISocketListener, on the connection's thread. The transfer runs inside
    // connected, on that thread.
    std::unique_ptr<HTTPSocket> connected(std::unique_ptr<HTTPSocket> connection) override;
    void connectFailed() override;
    // Listener, on the monitor's thread.
    void onMonitorTimeout() override;
    // IDataListener, on the spooler's thread.
    void dataError(const std::exception& e) override;
    void socketError(const std::exception& e) override;
    void requestComplete() override;
    void refreshMonitor(int64_t bytes) override;
    void requestStarted() override;

    // Forced close of the connection (or of the attempt in progress); the
    // spooler's blocked reads and writes fail. Once.
    void close();

    SocketState getState() const;
    int32_t getAttempts() const;

private:
    // Starts one attempt; the socket lock is held. False when the pool
    // takes no more threads.
    bool startAttempt();
    void rollbackRevision();
    // Stops monitor and spooler and leaves the pool's list. Once.
    void finish();
    // Gives up: rollback, then finish.
    void giveUp(const char* why);
    bool isDownload() const {
        std::lock_guard<std::mutex> guard(lock);
        return download;
    }
    // The text of operator<<, with lock held.
    std::string describeLocked() const;

    // Guards every member below. Lock order: lock, then the connection's
    // own (HTTPSocket) and the attempt's; never the pool's, the spooler's or
    // the monitor's, which are called after it is released.
    mutable std::mutex lock;
    SocketState state;
    DataRequest request;
    int32_t attempts = 0;
    std::weak_ptr<IDataTransfer> spooler;
    std::unique_ptr<HTTPSocket> connection;
    std::shared_ptr<Connection> attempt;
    DeviceSettings* const deviceSettings;
    const std::shared_ptr<SocketPool::Registry> pool;
    std::shared_ptr<SocketMonitor> monitor;
    bool finished = false;
    bool closed = false;
    bool download = true;
};

// "DataSocket: state=<name>, attempts=<n>".
std::ostream& operator<<(std::ostream& os, const DataSocket& socket);

}  // namespace tov_shared
