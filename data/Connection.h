// Opens one outgoing TLS connection of a session request (the control
// connection, or a data connection) on a thread of the owner it is given, as
// the device's account, to the host and port the session parameters name,
// and reports the outcome to its listener: the connected socket, handed over
// in a unique_ptr, or the failure. It never reads or writes on the socket.
//
// Lifetime: the thread keeps the object alive until it is done; whoever else
// holds it (the listener, to close it) shares it. The owner joins the thread
// at its stop. The connection keeps its
// listener alive until the thread has reported. It works with its own copy
// of the device's account, taken when it is created: a device that shuts
// down (and frees its account) while a connect still runs leaves this
// thread nothing freed to touch.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class DeviceSettings;
class HTTPSocket;
class ISocketListener;
class ThreadOwner;
class User;

class Connection {
public:
    // Starts the thread at once, on threads. control selects the control
    // host and port of the parameters, otherwise the data host and port.
    // Null, the listener told nothing, when threads takes no more tasks.
    static std::shared_ptr<Connection> create(std::shared_ptr<ISocketListener> listener,
                                              const SessionParams& params, bool control,
                                              DeviceSettings* settings, ThreadOwner& threads);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes and releases the socket, if one is held. From another thread
    // while the connection's thread still works with the socket (connecting
    // or handing it over) it only asks: the thread then closes the socket
    // itself once its connect has returned, and reports a failure; a socket
    // handed to the listener is never touched.
    void close();

private:
    Connection(std::shared_ptr<ISocketListener> listener, const SessionParams& params, bool control,
               std::shared_ptr<User> account);

    // The thread body.
    void start();
    // close(), then the listener's connectFailed.
    void fail();
    // The socket for host and port, stored; null when the address does not
    // parse or a close was already asked for.
    HTTPSocket* createSocket(const std::string& host, int32_t port);
    // The connected socket for the listener; null once a close was asked
    // for (the socket then stays for fail to close).
    std::unique_ptr<HTTPSocket> takeForHandOver();

    std::shared_ptr<ISocketListener> listener;
    const SessionParams params;
    const bool control;
    // The socket uses it only while connecting, which is this object's
    // thread's work.
    const std::shared_ptr<User> account;

    std::mutex mtx;  // socket, threadUsesSocket, closeRequested
    std::unique_ptr<HTTPSocket> socket;
    bool threadUsesSocket = false;
    bool closeRequested = false;
};

}  // namespace tov_shared
