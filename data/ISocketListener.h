// The listener of one outgoing Connection: told, on the connection's own
// thread, either that the socket is connected or that connecting failed;
// exactly one of the two, once.
#pragma once

namespace tov_shared {

class HTTPSocket;

class ISocketListener {
public:
    virtual ~ISocketListener() = default;
    // True takes the socket: the listener owns it from then on. False leaves
    // it to the connection, which closes it.
    virtual bool connected(HTTPSocket* socket) = 0;
    virtual void connectFailed() = 0;
};

}  // namespace tov_shared
