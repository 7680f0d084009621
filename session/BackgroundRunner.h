// The threads of one device's background commands (DELETE_RESOURCE,
// COPY_RESOURCE, MOVE_RESOURCE). Each owns what its work uses; the runner
// owns the threads and counts them, so that the device's stop can ask them
// to end, wait until none reaches the device any more, and join them.
//
// Lifetime: stop and the destructor join the threads, so the runner's owner
// lets it go on a thread that is not one of its own (the session manager,
// or a session of its own whose work holds no last share of it).
//
// Locking: mtx guards count and stopping; no work runs under it.
//
// A stop is seen by the work at its next progress record: the table handed
// to the resource layer (progressTable) refuses further progress once the
// runner stops, which ends the walk between two entries; the completion of
// the record still goes through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/ThreadOwner.h"
#include "session/MonitoredRequestTable.h"

namespace tov_shared {

class BackgroundRunner : public std::enable_shared_from_this<BackgroundRunner> {
public:
    static const char* const STOPPED_TEXT;  // "Background command stopped: the device is shutting down"

    BackgroundRunner() = default;
    // Stops and joins.
    ~BackgroundRunner();
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    // Runs work on a thread of the runner. Throws illegal_state_exception
    // once stopped, and what std::thread throws when no thread can be made;
    // the work has not run then.
    void launch(std::function<void()> work);
    // Refuses new work, asks running work to stop, waits until it ended and
    // joins its threads. A second call waits for the first.
    void stop();
    bool isStopping();
    // Waits until no work runs or the time is up; true when none runs.
    bool waitIdle(std::chrono::milliseconds limit);
    std::size_t running();

    // The table the work reports progress to: table itself, except that a
    // record still running is refused (io_exception STOPPED_TEXT) once the
    // runner stops. Shares the runner; table must outlive it.
    std::unique_ptr<IMonitoredRequestTable> progressTable(MonitoredRequestTable& table);

private:
    std::mutex mtx;
    std::condition_variable idle;
    std::size_t count = 0;
    bool stopping = false;
    ThreadOwner threads;
};

}  // namespace tov_shared
