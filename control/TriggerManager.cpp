#include "control/TriggerManager.h"

#include <algorithm>
#include <exception>

#include "device/DeviceSettings.h"
#include "common/HTTPSocket.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "control/TriggerHandler.h"
#include "session/SessionManager.h"
#include "trigger/PersistentTrigger.h"

namespace tov_shared {

namespace {

// Closes a control connection nobody takes; the peer is owed no goodbye, and
// the manager's lock must not wait for one.
void discard(std::unique_ptr<HTTPSocket> socket) {
    if (!socket) return;
    try {
        socket->close(true);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "HTTP session close error: " << e.what();
    }
}

}  // namespace

TriggerManager::TriggerManager(SessionManager* sessionManager, ITrigger* trigger,
                               DeviceSettings* settings)
    : settings(settings), sessionManager(sessionManager), trigger(trigger) {}

TriggerManager::~TriggerManager() { stop(); }

void TriggerManager::start() {
    ZLOG_INFO << "Trigger manager starting up";
    loop = std::thread([this] { triggerLoop(); });
}

void TriggerManager::stop() {
    shutdown();
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
}

std::size_t TriggerManager::getActiveCount() {
    std::lock_guard<std::mutex> lock(mtx);
    return active.size();
}

void TriggerManager::triggerLoop() {
    if (settings && settings->getUser()) settings->getUser()->impersonate();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (closed) break;
        }
        const SessionParams package = trigger->wait();
        std::lock_guard<std::mutex> lock(mtx);
        // The aborted mailbox hands out an empty package.
        if (package.getControlHost().empty()) break;
        if (closed) continue;
        ZLOG_INFO << "Trigger handler responding to event: " << package;
        // Listed under the lock: a connection that reports at once finds
        // its handler.
        try {
            active.push_back(TriggerHandler::create(package, this, settings, connections));
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Error creating trigger handler: " << e.what();
        }
    }
}

void TriggerManager::handlerComplete(TriggerHandler* handler, std::unique_ptr<HTTPSocket> socket,
                                     SessionParams package, bool success) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto listed =
        std::find_if(active.begin(), active.end(),
                     [handler](const std::shared_ptr<TriggerHandler>& h) { return h.get() == handler; });
    if (listed == active.end()) {
        ZLOG_ERROR << "Trigger complete but not part of active list";
        discard(std::move(socket));
        return;
    }
    ZLOG_INFO << "Trigger handler complete: " << static_cast<const void*>(handler)
              << ", success=" << (success ? "1" : "0");
    // The connection's thread keeps the handler alive until it returns.
    active.erase(listed);
    if (success) createSession(std::move(socket), package);
    else discard(std::move(socket));
}

void TriggerManager::createSession(std::unique_ptr<HTTPSocket> socket, const SessionParams& package) {
    try {
        // Only the session's own idle watchdog limits a control connection.
        socket->setTimeout(0);
        ZLOG_INFO << "Disabled socket control timeout";
        sessionManager->createSession(std::move(socket), package);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Error creating session" << e.what();
        // Still here unless the session manager took it.
        discard(std::move(socket));
    }
}

void TriggerManager::shutdown() {
    std::vector<std::shared_ptr<TriggerHandler>> reporting;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // A second call finds nothing listed and waits, in the join, for
        // the first.
        if (!closed) {
            closed = true;
            ZLOG_INFO << "Trigger manager shutting down";
            ZLOG_INFO << "Trigger shutting active trigger handlers: size=" << active.size();
            for (const std::shared_ptr<TriggerHandler>& handler : active) {
                if (handler->shutdown()) reporting.push_back(handler);
            }
            active.clear();
            ZLOG_INFO << "Trigger shutting down";
            trigger->abort();
            ZLOG_INFO << "Trigger manager shut down";
        }
    }
    // A handler that began its report before it was shut down is on its way
    // into handlerComplete; this manager must outlive that call.
    for (const std::shared_ptr<TriggerHandler>& handler : reporting) handler->waitReported();
    // The connections were told to end (a connect in progress is aborted);
    // the device's account and settings they use go once this returns.
    connections.joinAll();
}

}  // namespace tov_shared
