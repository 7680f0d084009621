// The pool of one device's data connections, shared by all of that device's
// control sessions: SocketPool::request turns a DataRequest into a
// DataSocket that connects, sends its first line and starts the transfer,
// and answers at once. The pool remembers which session ordered each socket
// so that transfer activity keeps that session alive, and at shutdown closes
// every socket and waits (bounded) until all have left.
//
// The pool does not know the session layer: sessions are opaque pointers,
// and what it needs of the layers above (refreshing a session, rolling a
// failed upload's revision back, the spooler of a connected socket) comes as
// callbacks its owner gives it. The listed sockets and those callbacks live
// in a registry that every socket shares, so a socket that outlives the
// pool's object touches nothing freed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "data/DataRequest.h"
#include "data/IDataTransfer.h"

namespace tov_shared {

class DataSocket;
class DeviceSettings;
class Session;

class SocketPool {
public:
    struct Hooks {
        // Refreshes the session's control-connection monitor if it is still alive.
        std::function<void(Session*)> refreshSession;
        // Restores what a failed transfer's revision mode put aside. May throw.
        std::function<void(const DataRequest&)> rollbackRevision;
        // The spooler of a connected socket.
        DataTransferFactory startTransfer;
    };

    // The state the pool and its sockets share.
    struct Registry {
        explicit Registry(Hooks hooks) : hooks(std::move(hooks)) {}
        const Hooks hooks;
        std::recursive_mutex listLock;  // sockets, sessions
        std::vector<std::shared_ptr<DataSocket>> sockets;
        std::map<const DataSocket*, Session*> sessions;
        void remove(const DataSocket* socket);
        void refreshSession(const DataSocket* socket);
    };

    SocketPool(Hooks hooks, DeviceSettings* deviceSettings);
    ~SocketPool();
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    // Creates and starts a data socket; true, or illegal_state_exception
    // while closing or without device settings. There is no limit.
    bool request(Session* session, const DataRequest& request, bool download);
    void add(const std::shared_ptr<DataSocket>& socket);
    void remove(const DataSocket* socket);
    void refreshSession(const DataSocket* socket);
    // Closes every socket and waits until the list is empty, at most
    // shutdownWaitMs; a second call waits likewise.
    void shutdown();

    size_t size() const;
    static constexpr int64_t shutdownWaitMs = 60000;

private:
    std::recursive_mutex poolLock;  // request against the closing pass of shutdown
    const std::shared_ptr<Registry> registry;
    DeviceSettings* const deviceSettings;
    bool closing = false;
};

}  // namespace tov_shared
