// What a notification channel reports to its owner: each event it reads, and
// its own end.
#pragma once

#include <string>

#include "trigger/TriggerEvent.h"

namespace tov_shared {

class PersistConnection;

class IPersistNotification {
public:
    virtual ~IPersistNotification() = default;
    virtual void notify(TriggerEvent event, std::string line) = 0;
    // Called after the channel released its own lock.
    virtual void connectionClosed(PersistConnection* connection) = 0;
};

}  // namespace tov_shared
