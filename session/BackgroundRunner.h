// The threads of one device's background commands (DELETE_RESOURCE,
// COPY_RESOURCE, MOVE_RESOURCE). Each runs detached, owning what it uses; the
// runner only counts them, so that the device's stop can ask them to end and
// wait until none reaches the device any more.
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

#include "session/MonitoredRequestTable.h"

namespace tov_shared {

class BackgroundRunner : public std::enable_shared_from_this<BackgroundRunner> {
public:
    static const char* const STOPPED_TEXT;  // "Background command stopped: the device is shutting down"

    BackgroundRunner() = default;
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    // Runs work on a detached thread that keeps the runner alive. Throws
    // illegal_state_exception once stopped, and what std::thread throws when
    // no thread can be made; the work has not run then.
    void launch(std::function<void()> work);
    // Refuses new work, asks running work to stop and waits until it ended.
    // A second call waits the same way.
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
};

}  // namespace tov_shared
