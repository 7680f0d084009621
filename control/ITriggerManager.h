// What a trigger handler reports to its manager: the outcome of its control
// connection, on the connection's thread.
#pragma once

#include <memory>

#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class HTTPSocket;
class TriggerHandler;

class ITriggerManager {
public:
    virtual ~ITriggerManager() = default;
    // socket is the connected control connection (null on failure).
    virtual void handlerComplete(TriggerHandler* handler, std::unique_ptr<HTTPSocket> socket,
                                 SessionParams package, bool success) = 0;
};

}  // namespace tov_shared
