// The command thread of one control session. It sends the session
// parameters as the first plain line, reads the service's answer line, then
// reads one command per frame and runs it through the dispatcher under the
// account's file-system identity, until the session's abort closes it. The
// handler owns its connection. It is shared by its thread and its session:
// an abort on another thread may still call it after the thread has ended.
// The thread belongs to the owner launch is given (the session manager's),
// which joins it.
//
// The handler lock guards the closed flag and is held for the whole run of
// each command, so a command and an abort's closing of the handler never
// overlap; only the abort's forced close of the connection comes first. The thread touches
// its session only under that lock while the handler is open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "data/ProtocolSocket.h"
#include "shared/lightAPI/Response.h"
#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class DeviceSettings;
class HTTPSocket;
class Session;
class ThreadOwner;

class ControlHandler {
public:
    static std::shared_ptr<ControlHandler> create(DeviceSettings* settings, Session* session,
                                                  std::unique_ptr<HTTPSocket> connection,
                                                  const SessionParams& params);
    // Starts the thread that runs start() with a share of the handler, on
    // threads. False when no thread could be made or threads is stopping.
    static bool launch(const std::shared_ptr<ControlHandler>& handler, ThreadOwner& threads);
    ~ControlHandler();
    ControlHandler(const ControlHandler&) = delete;
    ControlHandler& operator=(const ControlHandler&) = delete;

    // The thread body.
    void start();
    void sendResponse(const Response& response);
    // Closes the handler once; waits for a running command. From another
    // thread the connection is force closed first, before that wait, which
    // ends the thread's pending read or a command's write; from the
    // handler's own thread (nothing pending) with a TLS shutdown.
    void abort();

private:
    ControlHandler(DeviceSettings* settings, Session* session, std::unique_ptr<HTTPSocket> connection,
                   const SessionParams& params);
    // Sends the initial package and reads the answer line.
    void openSession();
    void commandLoop();
    // Gives the thread the account's identity; the failure's text, or empty.
    std::string takeAccountIdentity();
    bool isClosed();
    // Aborts the session unless the handler is closed already, then waits
    // until the handler is closed: an abort running on another thread may
    // still be on its way to it.
    void abortSession();

    Session* const session;
    DeviceSettings* const settings;
    std::unique_ptr<HTTPSocket> connection;
    ProtocolSocket socket;
    SessionParams params;
    const std::string sessionName;
    const std::string connectionName;
    bool closed = false;
    // The handler's thread once it runs; read by an abort before the lock.
    std::atomic<std::thread::id> thread{};
    std::atomic<bool> aborting{false};  // the first abort has begun
    // closed, thread, each command's run. Recursive: a command run under it
    // may end its own session (session->abort() comes back to abort()), as
    // abortSession's call of session->abort() does.
    std::recursive_mutex mtx;
    std::condition_variable_any closedChanged;
};

}  // namespace tov_shared
