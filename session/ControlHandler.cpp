/*
 * Serves one control connection on a dedicated thread: start exchanges the opening lines, then
 * loops, reading a command and running it with the handler lock held. A failure does not close the
 * handler directly; it goes to the session, whose abort calls back into abort here, which sets the
 * closed flag and wakes waiters. The blocking read is done without the lock, so the flag is
 * checked again before the session is touched or a command runs.
 */
#include "session/ControlHandler.h"

#include <exception>
#include <sstream>
#include <system_error>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/ThreadOwner.h"
#include "common/TimeTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"
#include "session/commands/CommandParser.h"

namespace tov_shared {

namespace {

std::string addressOf(const void* object) {
    std::ostringstream text;
    text << object;
    return text.str();
}

}  // namespace

std::shared_ptr<ControlHandler> ControlHandler::create(DeviceSettings* settings, Session* session,
                                                       std::unique_ptr<HTTPSocket> connection,
                                                       const SessionParams& params) {
    // The constructor is private, so std::make_shared cannot reach it.
    std::shared_ptr<ControlHandler> handler(new ControlHandler(settings, session, std::move(connection), params));
    ZLOG_INFO << "Control handler starting with http connection: " << handler->connectionName;
    return handler;
}

bool ControlHandler::launch(const std::shared_ptr<ControlHandler>& handler, ThreadOwner& threads) {
    try {
        // The lambda's copy of the shared pointer keeps the handler alive throughout start, even
        // after the session has dropped its share. A refusal and a std::system_error both become
        // false, on which the caller can abort the session.
        if (threads.start([handler] { handler->start(); })) return true;
        ZLOG_ERROR << "Control handler thread not started: its owner is stopping";
        return false;
    } catch (const std::system_error& e) {
        ZLOG_ERROR << "Control handler thread not started: " << e.what();
        return false;
    }
}

// The members connection, socket and connectionName are declared in that order, so the later two
// can use the first. They go through this-> because the parameter of the same name has already
// been moved from. The connection must not be null, as the body dereferences it.
ControlHandler::ControlHandler(DeviceSettings* settings, Session* session, std::unique_ptr<HTTPSocket> connection,
                               const SessionParams& params)
    : session(session),
      settings(settings),
      connection(std::move(connection)),
      socket(this->connection.get()),
      params(params),
      sessionName(session->identity()),
      connectionName(addressOf(this->connection.get())) {
    // A reply the service takes nothing of for the control time-out fails.
    this->connection->setWriteDeadline(params.getControlTimeOut());
}

ControlHandler::~ControlHandler() {
    if (connection) {
        try {
            connection->close(true);
        } catch (...) {
        }
    }
}

bool ControlHandler::isClosed() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return closed;
}

void ControlHandler::abortSession() {
    std::unique_lock<std::recursive_mutex> lock(mtx);
    if (!closed) session->abort();
    // If this call began the abort, session->abort has already come back through abort and set
    // closed, so the wait ends at once. If another thread began it, session->abort returned
    // immediately and the wait releases mtx for that thread to finish. Only one level of the
    // recursive lock is released, so callers must not hold it already; commandLoop's guards are
    // gone before its catch blocks run.
    closedChanged.wait(lock, [this] { return closed; });
}

// Failure is returned as text because commandLoop carries it past the read and sends it as the
// reply. Null settings or a missing user count as failure too.
std::string ControlHandler::takeAccountIdentity() {
    User* const user = settings ? settings->getUser() : nullptr;
    if (!user) return "No account for the session";
    try {
        user->impersonateChecked();
        return std::string();
    } catch (const std::exception& e) {
        return e.what();
    }
}

void ControlHandler::start() {
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        thread.store(std::this_thread::get_id());
        if (!closed) {
            const std::string failure = takeAccountIdentity();
            // Only logged, since no command runs yet; commandLoop takes the identity again before
            // each read.
            if (!failure.empty()) ZLOG_WARNING << "Control handler without the account's identity: " << failure;
        }
    }
    ZLOG_INFO << "Control handler started for http socket: " << connectionName;
    bool opened = false;
    try {
        openSession();
        opened = true;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Control session opening failed: " << sessionName << " - " << e.what();
    }
    // Both branches return only once closed is set, so the thread does not leave an open handler
    // behind.
    if (opened) commandLoop();
    else abortSession();
    const bool wasClosed = isClosed();
    ZLOG_INFO << "Control handler exiting and destroyed: closed=" << (wasClosed ? 1 : 0);
}

void ControlHandler::openSession() {
    // Must come before toJSON, which serialises these flags; the change stays in the handler's own
    // copy of the parameters.
    if (settings) params.setAntivirusActive(settings->isAntivirusActive(false), settings->isAntivirusActive(true));
    const std::string package = params.toJSON() + "\n";
    ZLOG_INFO << "Control handler sending initial package: " << package;
    if (connection->write(package) < 0) throw io_exception("Socket write error");
    std::string answer;
    // The answer's content is not examined; reading it takes the line off the stream before the
    // first command is read.
    socket.readLine(answer);
}

void ControlHandler::commandLoop() {
    while (!isClosed()) {
        try {
            std::string identityFailure;
            {
                std::lock_guard<std::recursive_mutex> lock(mtx);
                if (closed) break;
                // A command may have left the thread with the process's
                // identity; each one starts with the account's.
                identityFailure = takeAccountIdentity();
            }
            const int64_t waitStart = TimeTools::nowMillis();
            // This can block for as long as the peer is quiet, so mtx is not held.
            const Command command = socket.readCommand();
            const int64_t waited = TimeTools::nowMillis() - waitStart;
            // Dividing by 1000.0 keeps the fraction: 2500 ms is logged as 2.5 seconds.
            ZLOG_INFO << "(TIME) Elapsed since last request: " << waited / 1000.0 << " seconds";
            {
                std::lock_guard<std::recursive_mutex> lock(mtx);
                if (!closed) session->refresh();
            }
            ZLOG_INFO << "Incoming command - parsing: " << command;
            std::lock_guard<std::recursive_mutex> lock(mtx);
            if (closed) break;
            if (!identityFailure.empty()) {
                // Nothing runs with any identity but the account's.
                ZLOG_WARNING << "Command refused without the account's identity: " << command << ", "
                             << identityFailure;
                // The refusal carries the command's request ID so the peer can match it. The
                // connection stays open, and the next pass tries the identity again.
                session->sendResponse(
                    Response(EXCEPTION, command.getRequestID(), identityFailure, ERROR_TYPE_ACCESS));
                continue;
            }
            processCommand(session, command);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Control socket no longer accessible: " << sessionName << " - " << e.what();
            // A failed read and an exception escaping a command are treated alike: both end the
            // session, and the loop condition then sees closed.
            abortSession();
        } catch (...) {
            ZLOG_WARNING << "Control socket no longer accessible: " << sessionName;
            abortSession();
        }
    }
}

// Takes no handler lock, so a reply from another thread need not wait for the running command.
void ControlHandler::sendResponse(const Response& response) { socket.sendResponse(response); }

void ControlHandler::abort() {
    // Until start stores its id, the value is the default one, which matches no running thread, so
    // an early abort takes the forced path.
    const bool fromOwnThread = thread.load() == std::this_thread::get_id();
    const auto closeConnection = [this](bool force) {
        try {
            // A std::exception from close is caught here so that abort still goes on to set
            // closed, which abortSession waits for.
            connection->close(force);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Control connection close failed: " << e.what();
        }
    };
    // The exchange lets one caller through. A second, concurrent abort skips the forced close,
    // waits for the lock and returns on finding closed set.
    if (!aborting.exchange(true)) {
        ZLOG_INFO << "Control handler aborting with http connection: " << connectionName;
        // Another thread's abort finds the handler's thread blocked in a
        // read, or in a command that holds the lock, possibly writing to a
        // peer that stopped reading. The connection is forced closed before
        // the lock is waited for: that read or write fails at once and the
        // command ends.
        if (!fromOwnThread) closeConnection(true);
    }
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (closed) return;
    closed = true;
    closedChanged.notify_all();
    // On its own thread nothing is pending: the TLS shutdown runs.
    if (fromOwnThread) closeConnection(false);
}

}  // namespace tov_shared
