// The pool of one device's data connections, shared by all of that device's
// control sessions: SocketPool::request turns a DataRequest into a
// DataSocket that connects, sends its first line and runs the transfer's
// spooler, and answers at once. The pool remembers which session ordered
// each socket so that transfer activity keeps that session alive, and at
// shutdown closes every socket, waits (bounded) until all have left, and
// joins the threads.
//
// Threads: every data connection's thread, on which its spooler also runs,
// belongs to the registry's owner; shutdown and the destructor join them,
// so no thread of the pool outlives it.
//
// The pool does not know the session layer: sessions are opaque pointers,
// and what it needs of the layers above (refreshing a session, rolling a
// failed upload's revision back) comes as callbacks its owner gives it. The
// spooler is the pool's own (startTransfer only replaces it in tests). The
// listed sockets and those callbacks live in a registry that every socket
// shares, so a socket that outlives the pool's object touches nothing freed.
//
// Locks: poolLock guards closing; Registry::listLock guards sockets and
// sessions. Order: poolLock, then listLock, then a data socket's own lock;
// no callback runs under either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ThreadOwner.h"
#include "data/DataRequest.h"
#include "data/IDataTransfer.h"

namespace tov_shared {

class DataSocket;
class DeviceSettings;
class HTTPSocket;
class IDataListener;
class Session;

class SocketPool {
public:
    struct Hooks {
        // Refreshes the session's control-connection monitor if it is still alive.
        std::function<void(Session*)> refreshSession;
        // Restores what a failed transfer's revision mode put aside. May throw.
        std::function<void(const DataRequest&)> rollbackRevision;
        // Replaces the spooler of a connected socket (a stand-in transfer).
        DataTransferFactory startTransfer;
    };

    // The state the pool and its sockets share.
    struct Registry {
        explicit Registry(Hooks hooks) : hooks(std::move(hooks)) {}
        const Hooks hooks;
        std::mutex listLock;  // sockets, sessions
        std::condition_variable emptied;  // sockets became empty
        std::vector<std::shared_ptr<DataSocket>> sockets;
        std::map<const DataSocket*, Session*> sessions;
        // The data connections' threads; joined by the pool, never by the
        // last socket that lets the registry go.
        ThreadOwner threads;
        void remove(const DataSocket* socket);
        void refreshSession(const DataSocket* socket);
        // The spooler of a connected socket.
        std::shared_ptr<IDataTransfer> makeTransfer(const DataRequest& request, HTTPSocket* connection,
                                                    std::shared_ptr<IDataListener> listener,
                                                    DeviceSettings* settings, bool download) const;
    };

    SocketPool(Hooks hooks, DeviceSettings* deviceSettings);
    ~SocketPool();
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    // Creates and starts a data socket; false (nothing created) when the
    // session already runs maxPerSession of them. Throws
    // illegal_state_exception "Socket pool is closing: Request denied." once
    // shutdown has begun, and without device settings.
    bool request(Session* session, const DataRequest& request, bool download);
    void add(const std::shared_ptr<DataSocket>& socket);
    void remove(const DataSocket* socket);
    void refreshSession(const DataSocket* socket);
    // Closes every socket, waits until the list is empty (at most
    // shutdownWaitMs), then joins every thread of the pool; a second call
    // waits for the first.
    void shutdown();

    size_t size() const;
    static constexpr int64_t shutdownWaitMs = 60000;
    // Data connections one session runs at a time: each holds a thread and
    // its buffers, so no session can take the device's memory.
    static constexpr size_t maxPerSession = 64;

private:
    std::mutex poolLock;  // closing: request against the closing pass of shutdown
    const std::shared_ptr<Registry> registry;
    DeviceSettings* const deviceSettings;
    bool closing = false;
};

}  // namespace tov_shared
