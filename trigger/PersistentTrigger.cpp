/*
 * Hands session parameters from release to a thread blocked in wait through a single slot, where a
 * newer release overwrites one not yet taken, until abort empties the slot and ends the waiting.
 */
#include "trigger/PersistentTrigger.h"

#include "common/ZLog.h"

namespace tov_shared {

void PersistentTrigger::release(const SessionParams& params) {
    if (aborted || !params.isValid()) return;
    ZLOG_INFO << "Trigger received: releasing wait for pkg:  " << params;
    std::lock_guard<std::mutex> lock(mtx);
    stored = params;
    cond.notify_all();
}

SessionParams PersistentTrigger::wait() {
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
        // Rechecked after every wake-up: notify_all wakes all waiters, but the first empties the
        // slot and the others sleep again, unless aborted is set.
        if (aborted || stored.isValid()) {
            SessionParams result = stored;
            stored = SessionParams();
            return result;
        }
        cond.wait(lock);
    }
}

void PersistentTrigger::abort() {
    ZLOG_INFO << "Trigger aborting...";
    {
        std::lock_guard<std::mutex> lock(mtx);
        ZLOG_INFO << "Trigger abort notifying wait thread";
        stored = SessionParams();
        aborted = true;
        cond.notify_all();
    }
    ZLOG_INFO << "Trigger aborted";
}

}  // namespace tov_shared
