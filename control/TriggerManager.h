// The session requests of one device. The loop thread takes each package the
// trigger logic leaves in the mailbox and starts a TriggerHandler for it;
// when a handler's control connection is established the manager lifts the
// socket's time-outs and hands socket and package to the device's session
// manager. Created, started and stopped by the device's Launcher; owns
// neither the session manager, the mailbox nor the settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/ITriggerManager.h"

namespace tov_shared {

class DeviceSettings;
class ITrigger;
class SessionManager;
class TriggerHandler;

class TriggerManager : public ITriggerManager {
public:
    // How long shutdown waits for the connections it ended to finish.
    static constexpr std::chrono::seconds CONNECTION_END_LIMIT{30};

    TriggerManager(SessionManager* sessionManager, ITrigger* trigger, DeviceSettings* settings);
    // Stops the manager if that has not happened yet.
    ~TriggerManager() override;
    TriggerManager(const TriggerManager&) = delete;
    TriggerManager& operator=(const TriggerManager&) = delete;

    void start();
    // Closes the manager, its handlers and the mailbox, once; returns when no
    // handler is still reporting to this manager.
    void shutdown();
    // shutdown(), then joins the loop thread.
    void stop();

    void handlerComplete(TriggerHandler* handler, HTTPSocket* socket, SessionParams package,
                         bool success) override;

    SessionManager* getSessionManager() const { return sessionManager; }
    // Handlers whose connection has not reported yet.
    std::size_t getActiveCount();

private:
    void triggerLoop();
    // Hands a connected socket to the session manager, or closes it.
    void createSession(HTTPSocket* socket, const SessionParams& package);

    std::vector<std::shared_ptr<TriggerHandler>> active;
    bool closed = false;
    DeviceSettings* const settings;
    SessionManager* const sessionManager;
    ITrigger* const trigger;
    std::recursive_mutex mtx;  // active, closed
    std::thread loop;
};

}  // namespace tov_shared
