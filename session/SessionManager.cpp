#include "session/SessionManager.h"

#include <algorithm>
#include <exception>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/SocketMonitor.h"
#include "common/ZLog.h"
#include "data/DataRequest.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "session/BackgroundRunner.h"
#include "session/ControlHandler.h"
#include "session/Session.h"

namespace tov_shared {

namespace {

const char* const MANAGER_CLOSED = "Session manager closed. New session blocked.";

}  // namespace

SessionManager::SessionManager(DeviceSettings* settings)
    : reach(std::make_shared<Reach>()), background(std::make_shared<BackgroundRunner>()), settings(settings) {
    reach->manager = this;
    pool = std::make_unique<SocketPool>(hooksFor(reach), settings);
}

SocketPool::Hooks SessionManager::hooksFor(const std::shared_ptr<Reach>& reach) {
    SocketPool::Hooks hooks;
    hooks.refreshSession = [reach](Session* session) {
        std::lock_guard<std::mutex> lock(reach->lock);
        if (reach->manager) reach->manager->refreshSession(session);
    };
    hooks.rollbackRevision = [reach](const DataRequest& request) {
        std::lock_guard<std::mutex> lock(reach->lock);
        if (reach->manager) reach->manager->rollbackRevision(request);
    };
    return hooks;
}

void SessionManager::rollbackRevision(const DataRequest& request) {
    if (!settings) return;
    // Under the key the command kept the revision under: the virtual path
    // may lead elsewhere by now.
    RevisionManager::getInstance()->rollbackRevision(settings->getUser(), request.mode, request.location.path(),
                                                     request.rvid);
}

SessionManager::~SessionManager() { close(); }

std::shared_ptr<Session> SessionManager::createSession(std::unique_ptr<HTTPSocket>&& connection,
                                                       const SessionParams& params) {
    std::shared_ptr<Session> session;
    std::shared_ptr<SocketMonitor> monitor;
    std::shared_ptr<ControlHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (closed) throw io_exception(MANAGER_CLOSED);
        ZLOG_INFO << "Creating new session: " << params;
        session = std::make_shared<Session>(params, settings, this, getSocketPool());
        // The watchdog's thread keeps the session alive while it may call back.
        monitor = SocketMonitor::create(*session, params.getControlTimeOut(), session);
        ZLOG_INFO << "Adding manual socket control timeout: " << params.getControlTimeOut();
        handler = ControlHandler::create(settings, session.get(), std::move(connection), params);
        session->attach(handler, monitor);
        sessions.push_back(session);
    }
    // Both may abort (and so unlist) the session at once: they start only
    // once it is complete and listed, and without the lock, which the abort
    // takes. A close in between has aborted the session: its handler's
    // thread ends at once, or is refused once the close joins.
    SocketMonitor::start(monitor, handlerThreads);
    if (!ControlHandler::launch(handler, handlerThreads)) session->abort();
    return session;
}

void SessionManager::removeSession(Session* session) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto listed = std::find_if(sessions.begin(), sessions.end(),
                                     [session](const std::shared_ptr<Session>& s) { return s.get() == session; });
    if (listed == sessions.end()) return;
    ZLOG_INFO << "Removing session from master session list: " << session->identity();
    aborting.push_back(*listed);
    sessions.erase(listed);
}

void SessionManager::finishSession(Session* session) {
    std::lock_guard<std::mutex> lock(mtx);
    aborting.erase(std::remove_if(aborting.begin(), aborting.end(),
                                  [session](const std::shared_ptr<Session>& s) { return s.get() == session; }),
                   aborting.end());
    if (aborting.empty()) abortsFinished.notify_all();
}

void SessionManager::refreshSession(Session* session) {
    std::lock_guard<std::mutex> lock(mtx);
    for (const std::shared_ptr<Session>& listed : sessions) {
        if (listed.get() == session) {
            listed->refresh();
            return;
        }
    }
}

void SessionManager::close() {
    std::vector<std::shared_ptr<Session>> closing;
    {
        std::unique_lock<std::mutex> lock(mtx);
        if (closed) {
            closeFinished.wait(lock, [this] { return closeDone; });
            return;
        }
        closed = true;
        closing = sessions;
    }
    // The data sockets go first: they refresh sessions and restore
    // revisions. An abort waits for a running command; sessions that other
    // threads are aborting are waited for too, so no session reaches the
    // manager or the device once close returns.
    pool->shutdown();
    {
        std::lock_guard<std::mutex> cut(reach->lock);
        reach->manager = nullptr;
    }
    for (const std::shared_ptr<Session>& session : closing) session->abort();
    // Background commands reach the device's resource handler: they stop
    // at their next entry and are waited for.
    background->stop();
    {
        std::unique_lock<std::mutex> lock(mtx);
        abortsFinished.wait(lock, [this] { return aborting.empty(); });
    }
    // Every handler is closed: its thread ends at its pending read.
    handlerThreads.joinAll();
    std::lock_guard<std::mutex> lock(mtx);
    closeDone = true;
    closeFinished.notify_all();
}

bool SessionManager::isClosed() {
    std::lock_guard<std::mutex> lock(mtx);
    return closed;
}

std::size_t SessionManager::getSessionCount() {
    std::lock_guard<std::mutex> lock(mtx);
    return sessions.size();
}

}  // namespace tov_shared
