// The control sessions of one device, in creation order. The trigger manager
// hands every connected control connection here, in a unique_ptr; the
// launcher closes the manager when the device stops and deletes it
// afterwards. The manager lists its sessions as shared_ptrs and aborts them
// at close; it owns the sessions' command threads and the device's data
// socket pool, and joins both at close.
//
// The manager lock guards the list and the closed flag. close() takes a copy
// of the list under it and aborts the sessions after releasing it; no
// session is aborted or started under it. Order: this lock, then a
// session's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ThreadOwner.h"
#include "data/SocketPool.h"

#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class BackgroundRunner;
class DeviceSettings;
class HTTPSocket;
class Session;
struct DataRequest;

class SessionManager {
public:
    explicit SessionManager(DeviceSettings* settings);
    // Closes the manager.
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Builds a session over the connected socket, which it moves from, and
    // starts its watchdog and command thread. Once the manager is closed it
    // throws io_exception "Session manager closed. New session blocked."
    // without moving from connection, which then stays the caller's.
    std::shared_ptr<Session> createSession(std::unique_ptr<HTTPSocket>&& connection, const SessionParams& params);
    // Unlists the session; nothing for a session not listed. The session
    // counts as aborting until finishSession.
    void removeSession(Session* session);
    // The end of an unlisted session's abort: it reaches nothing of the
    // device any more.
    void finishSession(Session* session);
    // Refreshes a listed session's watchdog (a data connection of it is
    // active); a session no longer listed is not touched.
    void refreshSession(Session* session);
    // Refuses new sessions from now on and aborts every listed one, waiting
    // for their teardown and for aborts other threads began, then joins the
    // sessions' command threads and the data pool's threads. A second call
    // waits for the first.
    void close();
    // The device's data socket pool; it lives until the manager is deleted.
    SocketPool* getSocketPool() const { return pool.get(); }
    // The device's background commands; close stops them and waits for them.
    const std::shared_ptr<BackgroundRunner>& getBackgroundRunner() const { return background; }

    bool isClosed();
    // The listed sessions.
    std::size_t getSessionCount();
    DeviceSettings* getDeviceSettings() const { return settings; }

private:
    // What the pool's sockets reach of the manager. A socket may outlive the
    // pool's bounded shutdown wait: it finds the manager gone, never freed.
    struct Reach {
        std::mutex lock;
        SessionManager* manager = nullptr;  // null once closed
    };
    static SocketPool::Hooks hooksFor(const std::shared_ptr<Reach>& reach);
    void rollbackRevision(const DataRequest& request);

    std::shared_ptr<Reach> reach;
    // The sessions' command threads; joined by close.
    ThreadOwner handlerThreads;
    std::unique_ptr<SocketPool> pool;
    const std::shared_ptr<BackgroundRunner> background;
    std::vector<std::shared_ptr<Session>> sessions;
    // Unlisted, their abort still running.
    std::vector<std::shared_ptr<Session>> aborting;
    bool closed = false;
    bool closeDone = false;
    DeviceSettings* const settings;
    std::mutex mtx;  // sessions, aborting, closed, closeDone
    std::condition_variable closeFinished;  // closeDone
    std::condition_variable abortsFinished;  // aborting emptied
};

}  // namespace tov_shared
