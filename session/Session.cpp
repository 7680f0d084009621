#include "session/Session.h"

#include <exception>
#include <sstream>

#include "common/SocketMonitor.h"
#include "common/ZLog.h"
#include "session/BackgroundRunner.h"
#include "session/ControlHandler.h"
#include "session/SessionManager.h"

namespace tov_shared {

namespace {

std::string sessionName(const SessionParams& params) {
    std::ostringstream text;
    text << "Session: ID=" << params.getDeviceID();
    return text.str();
}

}  // namespace

Session::Session(const SessionParams& params, DeviceSettings* settings, SessionManager* manager,
                 SocketPool* pool)
    : params(params),
      settings(settings),
      manager(manager),
      pool(pool),
      name(sessionName(params)),
      background(manager ? manager->getBackgroundRunner() : std::make_shared<BackgroundRunner>()) {}

Session::~Session() { ZLOG_INFO << "Destroying session: " << name; }

void Session::attach(std::shared_ptr<ControlHandler> controlHandler, std::shared_ptr<SocketMonitor> watchdog) {
    std::lock_guard<std::mutex> lock(mtx);
    handler = std::move(controlHandler);
    monitor = std::move(watchdog);
}

void Session::onMonitorTimeout() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        // The watchdog ends and frees itself after this call.
        monitor.reset();
    }
    abort();
}

void Session::refresh() {
    std::lock_guard<std::mutex> lock(mtx);
    if (!monitor) return;
    ZLOG_TRACE << "Control socket monitor being refreshed for session: " << name;
    monitor->refresh();
}

bool Session::sendResponse(const Response& response) {
    try {
        refresh();
        // The write runs on a share of the handler, without the session
        // lock: a peer that stops reading holds only this writer (until the
        // connection's write deadline or the abort's forced close), never the
        // watchdog or an abort.
        std::shared_ptr<ControlHandler> writer;
        {
            std::lock_guard<std::mutex> lock(mtx);
            writer = handler;
        }
        if (writer) {
            writer->sendResponse(response);
            return true;
        }
        ZLOG_INFO << "Attempt to send on closed socket ignored: " << response;
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Error sending response: " << e.what();
    }
    return false;
}

void Session::abort() {
    // Whoever aborts keeps the session alive until the teardown is over,
    // even when the manager's list held the last other share.
    const std::shared_ptr<Session> self = weak_from_this().lock();
    std::shared_ptr<ControlHandler> closing;
    std::shared_ptr<SocketMonitor> watchdog;
    std::function<void()> seam;
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (aborted) return;
        aborted = true;
        closing = std::move(handler);
        watchdog = std::move(monitor);
        seam = abortSeam;
    }
    ZLOG_INFO << "Session aborting: " << name;
    try {
        if (manager) manager->removeSession(this);
    } catch (...) {
    }
    try {
        if (watchdog) watchdog->close();
    } catch (...) {
    }
    if (seam) seam();
    try {
        if (closing) closing->abort();
    } catch (...) {
    }
    ZLOG_INFO << "Session aborted: " << name;
    // Last: the manager may be gone once it knows.
    if (manager) manager->finishSession(this);
}

void Session::setAbortSeam(std::function<void()> seam) {
    std::lock_guard<std::mutex> lock(mtx);
    abortSeam = std::move(seam);
}

bool Session::isAborted() {
    std::lock_guard<std::mutex> lock(mtx);
    return aborted;
}

}  // namespace tov_shared
