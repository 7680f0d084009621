#include "session/SessionManager.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const MANAGER_CLOSED = "Session manager closed. New session blocked.";

}  // namespace

SessionManager::SessionManager(DeviceSettings* settings) : settings(settings) {}

SessionManager::~SessionManager() { close(); }

void SessionManager::createSession(HTTPSocket* connection, const SessionParams& params) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (closed) throw io_exception(MANAGER_CLOSED);
    ZLOG_INFO << "Creating new session: " << params;
    sessions.push_back(HeldConnection{std::unique_ptr<HTTPSocket>(connection), params});
}

void SessionManager::close() {
    std::vector<HeldConnection> closing;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (closed) return;
        closed = true;
        closing.swap(sessions);
    }
    // Outside the lock: nothing else reads these connections, and a forced
    // close does not wait for the peer.
    for (HeldConnection& held : closing) {
        if (!held.socket) continue;
        try {
            held.socket->close(true);
        } catch (const std::exception& e) {
            ZLOG_ERROR << "HTTP session close error: " << e.what();
        }
        held.socket.reset();
    }
}

bool SessionManager::isClosed() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return closed;
}

std::size_t SessionManager::getSessionCount() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return sessions.size();
}

}  // namespace tov_shared
