#include "data/Connection.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "device/DeviceSettings.h"
#include "common/HTTPSocket.h"
#include "common/ThreadOwner.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "data/ISocketListener.h"

namespace tov_shared {

namespace {

void closeQuietly(HTTPSocket& socket) {
    try {
        socket.close(false);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "HTTP session close error: " << e.what();
    }
}

}  // namespace

std::shared_ptr<Connection> Connection::create(std::shared_ptr<ISocketListener> listener,
                                               const SessionParams& params, bool control,
                                               DeviceSettings* settings, ThreadOwner& threads) {
    // Copied on the calling thread, while the device and its account exist.
    User* const user = settings ? settings->getUser() : nullptr;
    std::shared_ptr<Connection> connection(
        new Connection(std::move(listener), params, control, user ? user->copy() : nullptr));
    const bool started = threads.start([connection] {
        try {
            connection->start();
        } catch (const std::exception& e) {
            // Only a listener's own failure gets here.
            ZLOG_ERROR << "Connection error: " << static_cast<const void*>(connection.get()) << ", "
                       << e.what();
        }
    });
    if (!started) {
        ZLOG_WARNING << "Connection not started: its owner is stopping";
        return nullptr;
    }
    ZLOG_INFO << "Connection monitor created: " << static_cast<const void*>(connection.get());
    return connection;
}

Connection::Connection(std::shared_ptr<ISocketListener> listener, const SessionParams& params,
                       bool control, std::shared_ptr<User> account)
    : listener(std::move(listener)), params(params), control(control), account(std::move(account)) {}

Connection::~Connection() = default;

void Connection::start() {
    // A data connection is one transfer: its switches to the account, from
    // the connect to the spooler's end, take the groups held here. They are
    // read while the handshake waits for the peer; the connect runs with
    // the process's identity and hands the thread to the account at its end.
    std::optional<HeldAccountGroups> transferGroups;
    std::function<void()> whileConnecting;
    if (account && !control) {
        transferGroups.emplace(*account, HeldAccountGroups::Deferred{});
        whileConnecting = [&transferGroups] { transferGroups->read(); };
    } else if (account) {
        account->impersonate();
    }

    const std::string& host = control ? params.getControlHost() : params.getDataHost();
    const int32_t port = control ? params.getControlPort() : params.getDataPort();

    bool connected = false;
    // Nobody else deletes the socket while the thread uses it, so the
    // pointer stays valid until takeForHandOver or fail.
    HTTPSocket* const raw = createSocket(host, port);
    // Without a connect the failure below still runs as the account.
    if (!raw && transferGroups) account->impersonate();
    if (raw) {
        try {
            connected = raw->connect(std::move(whileConnecting));
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Connection failed: " << static_cast<const void*>(raw) << ", "
                         << e.what();
        }
        std::unique_ptr<HTTPSocket> handed = connected ? takeForHandOver() : nullptr;
        if (handed) {
            std::unique_ptr<HTTPSocket> refused = listener->connected(std::move(handed));
            if (refused) {
                ZLOG_ERROR << "HTTP session refused by listener: " << static_cast<const void*>(refused.get());
                closeQuietly(*refused);
            }
        } else {
            connected = false;
        }
    }
    if (!connected) fail();

    ZLOG_INFO << "Connection monitor destroyed: " << static_cast<const void*>(this);
    // The listener may hold this connection: let go of it here.
    listener.reset();
}

HTTPSocket* Connection::createSocket(const std::string& host, int32_t port) {
    const std::string address = host + ":" + std::to_string(port);
    std::unique_ptr<HTTPSocket> created;
    try {
        // The host comes from the service: a text that does not parse is a
        // failed connect.
        const URL url(address);
        created = std::make_unique<HTTPSocket>(url, account.get());
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Connection failed: " << address << ", " << e.what();
        return nullptr;
    }
    ZLOG_INFO << "Connection created using http socket: " << static_cast<const void*>(created.get());
    std::lock_guard<std::mutex> lock(mtx);
    // A close that came before the socket existed found nothing to abort:
    // the attempt ends here instead of connecting on to its own bound.
    if (closeRequested) return nullptr;
    HTTPSocket* const raw = created.get();
    socket = std::move(created);
    threadUsesSocket = true;
    return raw;
}

std::unique_ptr<HTTPSocket> Connection::takeForHandOver() {
    std::lock_guard<std::mutex> lock(mtx);
    threadUsesSocket = false;
    if (closeRequested) return nullptr;
    return std::move(socket);
}

void Connection::close() {
    std::unique_ptr<HTTPSocket> closing;
    {
        std::lock_guard<std::mutex> lock(mtx);
        closeRequested = true;
        // The thread still works with it and closes it when done; a connect
        // in progress ends now (the lock keeps the socket alive meanwhile).
        if (threadUsesSocket) {
            if (socket) socket->abortConnect();
            return;
        }
        closing = std::move(socket);
    }
    if (closing) closeQuietly(*closing);
}

void Connection::fail() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        threadUsesSocket = false;
    }
    close();
    listener->connectFailed();
}

}  // namespace tov_shared
