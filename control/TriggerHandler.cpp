#include "control/TriggerHandler.h"

#include <thread>

#include "common/ZLog.h"
#include "data/Connection.h"
#include "control/ITriggerManager.h"

namespace tov_shared {

std::shared_ptr<TriggerHandler> TriggerHandler::create(const SessionParams& package,
                                                       ITriggerManager* manager,
                                                       DeviceSettings* settings) {
    std::shared_ptr<TriggerHandler> handler(new TriggerHandler(package, manager));
    // Held while the connection is created: a thread that reports at once
    // waits until the handler has recorded its connection.
    std::lock_guard<std::recursive_mutex> lock(handler->mtx);
    handler->connection = Connection::create(handler, package, true, settings);
    handler->opened = handler->connection;
    return handler;
}

TriggerHandler::TriggerHandler(const SessionParams& package, ITriggerManager* manager)
    : package(package), manager(manager) {}

TriggerHandler::~TriggerHandler() {
    ZLOG_INFO << "TriggerHandler " << static_cast<const void*>(this) << " destroyed";
}

bool TriggerHandler::beginReport() {
    if (closed || reporting) return false;
    reporting = true;
    return true;
}

void TriggerHandler::endReport() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    reported = true;
    reportDone.notify_all();
}

bool TriggerHandler::connected(HTTPSocket* socket) {
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (!connection || !beginReport()) return false;
        ZLOG_INFO << "Control connection established: "
                  << static_cast<const void*>(connection.get());
        connection.reset();
    }
    // The socket is the manager's from here on, whatever becomes of this
    // handler's entry in its list.
    manager->handlerComplete(this, socket, package, true);
    endReport();
    return true;
}

void TriggerHandler::connectFailed() {
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        connection.reset();
        if (!beginReport()) return;
    }
    manager->handlerComplete(this, nullptr, package, false);
    endReport();
}

bool TriggerHandler::shutdown() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!closed) {
        ZLOG_INFO << "Shutting down trigger handler: " << static_cast<const void*>(this);
        if (connection) {
            connection->close();
            connection.reset();
        }
        closed = true;
    }
    return reporting && !reported;
}

void TriggerHandler::waitReported() {
    std::unique_lock<std::recursive_mutex> lock(mtx);
    reportDone.wait(lock, [this] { return !reporting || reported; });
}

bool TriggerHandler::waitConnectionEnded(std::chrono::steady_clock::time_point deadline) {
    // The thread holds its connection until it returns.
    while (!opened.expired()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tov_shared
