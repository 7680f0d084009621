// One control session: the agent's side of one control connection. It owns
// its parameters and its table of background requests, and links (without
// owning) its control handler, whose thread serves the commands, and its
// idle watchdog. A session ends only by abort: a failed read, the
// watchdog's time-out or the manager's close.
//
// Sessions are held by shared pointers: the manager's list, the watchdog's
// thread, an abort in progress and later background commands each keep the
// session alive while they reach it; the control-handler thread reaches it
// only under the handler lock while the handler is open, and the abort
// closes the handler before it lets the session go. The session shares its
// handler with the handler's thread.
//
// The session lock guards the aborted flag and the two links; the abort
// calls out (manager, watchdog, handler) only after releasing it. Under it
// only the watchdog's refresh runs, which does not come back to the session;
// a reply is written on a share of the handler taken under it, after it is
// released. Order: the manager's lock, then this one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/Listener.h"
#include "session/MonitoredRequestTable.h"
#include "shared/lightAPI/Response.h"
#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class BackgroundRunner;
class ControlHandler;
class DeviceSettings;
class SessionManager;
class SocketMonitor;
class SocketPool;

class Session : public Listener, public std::enable_shared_from_this<Session> {
public:
    Session(const SessionParams& params, DeviceSettings* settings, SessionManager* manager,
            SocketPool* pool);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The watchdog's call-back: forgets the monitor, then aborts.
    void onMonitorTimeout() override;

    DeviceSettings* getDeviceSettings() const { return settings; }
    SocketPool* getSocketPool() const { return pool; }
    MonitoredRequestTable& getMonitoredRequests() { return monitoredRequests; }
    // Where the session's background commands run: the manager's runner, or
    // one of the session's own when it has no manager.
    const std::shared_ptr<BackgroundRunner>& getBackgroundRunner() const { return background; }
    // A copy of the parameters as received.
    SessionParams getParameters() const { return params; }

    // Refreshes the idle watchdog, when one is set.
    void refresh();
    // Hands the response to the control handler; false (logged, dropped)
    // after the abort or when the write failed.
    bool sendResponse(const Response& response);
    // The first call unlists the session, closes the watchdog and aborts the
    // handler (waiting for a running command); later calls return at once.
    void abort();
    bool isAborted();
    // Test seam: runs inside the first abort between taking the links and
    // aborting the handler.
    void setAbortSeam(std::function<void()> seam);

    // "Session: ID=" and the device id.
    const std::string& identity() const { return name; }

private:
    friend class SessionManager;
    // Set once by the manager before the handler and watchdog start.
    void attach(std::shared_ptr<ControlHandler> handler, std::shared_ptr<SocketMonitor> monitor);

    const SessionParams params;
    DeviceSettings* const settings;
    SessionManager* const manager;
    SocketPool* const pool;
    const std::string name;
    std::shared_ptr<ControlHandler> handler;
    std::shared_ptr<SocketMonitor> monitor;
    bool aborted = false;
    std::mutex mtx;  // handler, monitor, aborted, abortSeam
    MonitoredRequestTable monitoredRequests;
    const std::shared_ptr<BackgroundRunner> background;
    std::function<void()> abortSeam;
};

}  // namespace tov_shared
