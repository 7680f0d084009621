// The session requests of one device. The loop thread takes each package the
// trigger logic leaves in the mailbox and starts a TriggerHandler for it;
// when a handler's control connection is established the manager lifts the
// socket's time-outs and hands socket and package to the device's session
// manager. Created, started and stopped by the device's Launcher; owns
// neither the session manager, the mailbox nor the settings. It owns the
// loop thread and the control connections' threads, and joins them at its
// stop.
//
// Locks: mtx guards active and closed; a handler's lock may be taken under
// it, never the other way round.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ThreadOwner.h"
#include "control/ITriggerManager.h"

namespace tov_shared {

class DeviceSettings;
class ITrigger;
class SessionManager;
class TriggerHandler;

class TriggerManager : public ITriggerManager {
public:
    TriggerManager(SessionManager* sessionManager, ITrigger* trigger, DeviceSettings* settings);
    // Stops the manager if that has not happened yet.
    ~TriggerManager() override;
    TriggerManager(const TriggerManager&) = delete;
    TriggerManager& operator=(const TriggerManager&) = delete;

    void start();
    // Closes the manager, its handlers and the mailbox; returns when no
    // handler is still reporting to this manager and the connections'
    // threads are joined. A second call waits for the first.
    void shutdown();
    // shutdown(), then joins the loop thread.
    void stop();

    void handlerComplete(TriggerHandler* handler, std::unique_ptr<HTTPSocket> socket,
                         SessionParams package, bool success) override;

    SessionManager* getSessionManager() const { return sessionManager; }
    // Handlers whose connection has not reported yet.
    std::size_t getActiveCount();

private:
    void triggerLoop();
    // Hands a connected socket to the session manager, or closes it.
    void createSession(std::unique_ptr<HTTPSocket> socket, const SessionParams& package);

    std::vector<std::shared_ptr<TriggerHandler>> active;
    bool closed = false;
    DeviceSettings* const settings;
    SessionManager* const sessionManager;
    ITrigger* const trigger;
    std::mutex mtx;  // active, closed
    std::thread loop;
    // The control connections' threads.
    ThreadOwner connections;
};

}  // namespace tov_shared
