// The session-request mailbox of one device: room for one SessionParams
// package, filled by the trigger logic (WAKE) and emptied by the trigger
// manager's loop, which sees it only as ITrigger. A package not yet taken is
// overwritten by the next one; abort ends every wait for good and makes wait
// return an empty package, the manager's signal to stop.
//
// Locking: mtx guards stored and is the lock of cond; nothing is called
// under it but the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class ITrigger {
public:
    virtual ~ITrigger() = default;
    virtual SessionParams wait() = 0;
    virtual void abort() = 0;
};

class PersistentTrigger : public ITrigger {
public:
    PersistentTrigger() = default;
    PersistentTrigger(const PersistentTrigger&) = delete;
    PersistentTrigger& operator=(const PersistentTrigger&) = delete;

    // Stores a valid package unless aborted; an invalid one is ignored.
    void release(const SessionParams& params);
    // Blocks until a package can be taken or the mailbox is aborted.
    SessionParams wait() override;
    void abort() override;

private:
    std::atomic<bool> aborted{false};
    SessionParams stored;
    std::mutex mtx;
    std::condition_variable cond;
};

}  // namespace tov_shared
