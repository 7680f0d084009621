// The listener of one outgoing Connection: told, on the connection's own
// thread, either that the socket is connected or that connecting failed;
// exactly one of the two, once.
#pragma once

#include <memory>

namespace tov_shared {

class HTTPSocket;

class ISocketListener {
public:
    virtual ~ISocketListener() = default;
    // Hands the connected socket over. The listener keeps it, or hands it
    // back, and the connection closes it.
    virtual std::unique_ptr<HTTPSocket> connected(std::unique_ptr<HTTPSocket> socket) = 0;
    virtual void connectFailed() = 0;
};

}  // namespace tov_shared
