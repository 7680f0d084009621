// One WAKE in flight: opens the control connection of its package through a
// Connection, on a thread of the manager's owner, and reports the outcome to
// its manager (the socket handed over in a unique_ptr), which drops the
// handler then. The manager's list and the connection's thread share the
// handler, so neither frees it under the other.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "data/ISocketListener.h"
#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class Connection;
class DeviceSettings;
class ITriggerManager;
class ThreadOwner;

class TriggerHandler : public ISocketListener, public std::enable_shared_from_this<TriggerHandler> {
public:
    // Creates the handler and at once its control connection on threads,
    // recorded before the connection's thread can report. Throws
    // illegal_state_exception when threads takes no more tasks.
    static std::shared_ptr<TriggerHandler> create(const SessionParams& package,
                                                  ITriggerManager* manager,
                                                  DeviceSettings* settings, ThreadOwner& threads);
    ~TriggerHandler() override;
    TriggerHandler(const TriggerHandler&) = delete;
    TriggerHandler& operator=(const TriggerHandler&) = delete;

    // The connection's thread. Both report to the manager unless the handler
    // was shut down first; a shut-down handler tells nobody.
    std::unique_ptr<HTTPSocket> connected(std::unique_ptr<HTTPSocket> socket) override;
    void connectFailed() override;

    // Closes the connection (once) and stops any later report. Returns true
    // when a report to the manager had already begun: the caller must let it
    // finish (waitReported) before the manager goes away.
    bool shutdown();
    // Blocks until a report that has begun has returned from the manager.
    void waitReported();

    const SessionParams& getPackage() const { return package; }

private:
    TriggerHandler(const SessionParams& package, ITriggerManager* manager);

    // Under the lock: whether this thread may report, and marks it begun.
    bool beginReport();
    void endReport();

    const SessionParams package;
    ITriggerManager* const manager;
    // Never held while the manager is called; the manager's lock may be
    // held while it is taken (shutdown).
    std::mutex mtx;  // connection, closed, reporting, reported
    std::condition_variable reportDone;
    std::shared_ptr<Connection> connection;  // null once released
    bool closed = false;
    bool reporting = false;
    bool reported = false;
};

}  // namespace tov_shared
