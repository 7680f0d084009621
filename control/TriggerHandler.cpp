/*
 * Carries one package to one control connection and its outcome to the manager at most once. The
 * connection's thread enters through connected or connectFailed, claims the report under mtx,
 * calls the manager unlocked and then marks the report done. shutdown bars later claims and tells
 * its caller whether one is still under way, which waitReported then sits out. The three flags
 * only ever go from false to true.
 */
#include "control/TriggerHandler.h"

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/ZLog.h"
#include "data/Connection.h"
#include "control/ITriggerManager.h"

namespace tov_shared {

std::shared_ptr<TriggerHandler> TriggerHandler::create(const SessionParams& package,
                                                       ITriggerManager* manager,
                                                       DeviceSettings* settings, ThreadOwner& threads) {
    std::shared_ptr<TriggerHandler> handler(new TriggerHandler(package, manager));
    // Held while the connection is created: a thread that reports at once
    // waits until the handler has recorded its connection.
    std::lock_guard<std::mutex> lock(handler->mtx);
    handler->connection = Connection::create(handler, package, true, settings, threads);
    // The lock was declared after handler, so unwinding releases mtx before the handler that
    // contains it is freed.
    if (!handler->connection) throw illegal_state_exception("Trigger manager is stopping");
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
    std::lock_guard<std::mutex> lock(mtx);
    reported = true;
    reportDone.notify_all();
}

std::unique_ptr<HTTPSocket> TriggerHandler::connected(std::unique_ptr<HTTPSocket> socket) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Handing the socket back refuses it, and it stays with the connection.
        if (!connection || !beginReport()) return socket;
        ZLOG_INFO << "Control connection established: "
                  << static_cast<const void*>(connection.get());
        connection.reset();
    }
    // The manager calls shutdown with its own lock held, so entering it with mtx held could
    // deadlock.
    manager->handlerComplete(this, std::move(socket), package, true);
    endReport();
    return nullptr;
}

void TriggerHandler::connectFailed() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Released before the claim, so it goes even when the handler is already closed.
        connection.reset();
        if (!beginReport()) return;
    }
    manager->handlerComplete(this, nullptr, package, false);
    endReport();
}

bool TriggerHandler::shutdown() {
    std::lock_guard<std::mutex> lock(mtx);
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
    std::unique_lock<std::mutex> lock(mtx);
    reportDone.wait(lock, [this] { return !reporting || reported; });
}

}  // namespace tov_shared
