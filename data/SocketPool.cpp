/*
 * Admits, tracks and ends data connections. A request passes the closing check and the session's
 * limit, then its socket is entered in the registry's session map and list before it connects;
 * Registry::remove takes it out of both. Shutdown first bars new requests, then closes the listed
 * sockets, waits for the list to empty and joins the threads. The list and map are touched only
 * under listLock, while slow or foreign calls, such as a socket's close or the session hook, run
 * outside it.
 */
#include "data/SocketPool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "data/DataSocket.h"
#include "data/DataSpooler.h"

namespace tov_shared {

void SocketPool::Registry::remove(const DataSocket* socket) {
    // Must stay declared before guard: locals are destroyed in reverse order, so listLock is
    // released before a last reference can run the socket's destructor.
    std::shared_ptr<DataSocket> leaving;  // freed, maybe, after the lock
    std::lock_guard<std::mutex> guard(listLock);
    ZLOG_INFO << "Removing data socket from socket pool: " << *socket;
    const auto found = std::find_if(sockets.begin(), sockets.end(),
                                    [socket](const std::shared_ptr<DataSocket>& s) { return s.get() == socket; });
    // A socket that is not listed, such as one removed before, changes nothing; the log line above
    // still reads it, so the pointer must be valid even then.
    if (found == sockets.end()) return;
    leaving = *found;
    sockets.erase(found);
    // Wakes the wait in shutdown, which looks at the list again under the same lock.
    if (sockets.empty()) emptied.notify_all();
    // A finished socket needs no session any more, and its address may be
    // reused by the next one.
    sessions.erase(socket);
    ZLOG_INFO << "Active data sockets remaining: " << sockets.size();
}

void SocketPool::Registry::refreshSession(const DataSocket* socket) {
    Session* session = nullptr;
    {
        std::lock_guard<std::mutex> guard(listLock);
        const auto found = sessions.find(socket);
        if (found == sessions.end()) return;
        // Only the pointer is copied under the lock. The session may end before the hook runs, so
        // the hook has to check that it is still alive.
        session = found->second;
    }
    if (hooks.refreshSession) hooks.refreshSession(session);
}

std::shared_ptr<IDataTransfer> SocketPool::Registry::makeTransfer(const DataRequest& request, HTTPSocket* connection,
                                                                  std::shared_ptr<IDataListener> listener,
                                                                  DeviceSettings* settings, bool download) const {
    if (hooks.startTransfer) return hooks.startTransfer(request, connection, std::move(listener), settings, download);
    return DataSpooler::create(request, connection, std::move(listener), settings, download);
}

SocketPool::SocketPool(Hooks hooks, DeviceSettings* deviceSettings)
    : registry(std::make_shared<Registry>(std::move(hooks))), deviceSettings(deviceSettings) {}

// A socket may hold the registry longer; its threads end here.
SocketPool::~SocketPool() { registry->threads.joinAll(); }

bool SocketPool::request(Session* session, const DataRequest& request, bool download) {
    static const char* const closingText = "Socket pool is closing: Request denied.";
    std::lock_guard<std::mutex> guard(poolLock);
    if (closing) throw illegal_state_exception(closingText);
    // The constructor accepts null settings; they are refused only here, before anything is
    // created.
    if (!deviceSettings) throw illegal_state_exception("Device settings not set in socket pool");
    {
        // A finished socket leaves the map with the list (Registry::remove);
        // the pool lock keeps another request from coming in between.
        std::lock_guard<std::mutex> list(registry->listLock);
        // The map has one entry per socket, so a session appears once for each connection it runs.
        // With 63 entries a request is admitted and makes 64; the next one is refused.
        const auto running = std::count_if(registry->sessions.begin(), registry->sessions.end(),
                                           [session](const auto& entry) { return entry.second == session; });
        if (static_cast<size_t>(running) >= maxPerSession) {
            ZLOG_WARNING << "Data request refused, the session already runs " << running
                         << " data connections: " << request.getResource();
            return false;
        }
    }
    const auto socket = std::make_shared<DataSocket>(registry, deviceSettings);
    {
        // The session is entered before the socket connects, so that activity on the socket's
        // thread already finds it, and a transfer that ends at once has its entry erased by remove
        // instead of left behind.
        std::lock_guard<std::mutex> list(registry->listLock);
        registry->sessions[socket.get()] = session;
    }
    add(socket);
    // Refused only by an owner that stops, which comes after closing.
    if (!socket->connect(request, download)) {
        // Takes back both the list and the session entry; the local pointer keeps the socket alive
        // through the call.
        registry->remove(socket.get());
        throw illegal_state_exception(closingText);
    }
    ZLOG_INFO << "Creating new datasocket for: " << request.getResource() << ", datasocket=" << *socket;
    return true;
}

// Enters the socket in the list only. Without a session entry, as request makes one, it does not
// count towards a session's limit and refreshSession does nothing for it.
void SocketPool::add(const std::shared_ptr<DataSocket>& socket) {
    std::lock_guard<std::mutex> guard(registry->listLock);
    ZLOG_INFO << "Adding data socket to socket pool: " << *socket;
    registry->sockets.push_back(socket);
}

void SocketPool::remove(const DataSocket* socket) { registry->remove(socket); }

void SocketPool::refreshSession(const DataSocket* socket) { registry->refreshSession(socket); }

size_t SocketPool::size() const {
    std::lock_guard<std::mutex> guard(registry->listLock);
    return registry->sockets.size();
}

void SocketPool::shutdown() {
    std::vector<std::shared_ptr<DataSocket>> open;
    {
        // poolLock is held by request from its closing check until connect returns, so a request
        // either has its socket in this copy or is denied.
        std::lock_guard<std::mutex> guard(poolLock);
        std::lock_guard<std::mutex> list(registry->listLock);
        closing = true;
        open = registry->sockets;
    }
    // Without the locks: a socket's close must not wait on a transfer that
    // is leaving the list at this moment.
    for (const auto& socket : open) socket->close();
    // Drops the copied references, which would otherwise keep finished sockets alive through the
    // whole wait.
    open.clear();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(shutdownWaitMs);
    {
        std::unique_lock<std::mutex> list(registry->listLock);
        while (!registry->sockets.empty()) {
            // Waits in steps of at most a second so that progress is logged; min cuts the last
            // step at the deadline. With 200 ms left, the wait is 200 ms.
            if (registry->emptied.wait_until(list, std::min(deadline, std::chrono::steady_clock::now() +
                                                                          std::chrono::seconds(1))) ==
                    std::cv_status::timeout &&
                !registry->sockets.empty()) {
                // Reached only when a step timed out with sockets still listed, as a removal can
                // empty the list just as the time runs out.
                if (std::chrono::steady_clock::now() >= deadline) {
                    ZLOG_WARNING << "Socket pool shutdown gave up waiting; data sockets remaining: "
                                 << registry->sockets.size();
                    break;
                }
                ZLOG_INFO << "Waiting for socket pool to shutdown...";
            }
        }
    }
    // Every socket is closed: its thread ends at its next read or write.
    registry->threads.joinAll();
    ZLOG_INFO << "Socket pool shutdown";
}

}  // namespace tov_shared
