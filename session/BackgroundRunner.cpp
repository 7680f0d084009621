/*
 * Counts each background command from before its thread starts until its work has been destroyed,
 * so that stop can wait for the count to reach zero before joining the threads. Running work is
 * not interrupted: it meets a stop when it puts an unfinished record through the wrapper table,
 * which then throws. One mutex covers the count and the stopping flag, and the condition variable
 * is signalled when the count falls to zero.
 */
#include "session/BackgroundRunner.h"

#include <exception>
#include <utility>

#include "common/Exceptions.h"
#include "common/ZLog.h"

namespace tov_shared {

const char* const BackgroundRunner::STOPPED_TEXT = "Background command stopped: the device is shutting down";

namespace {

class StoppableTable : public IMonitoredRequestTable {
public:
    StoppableTable(MonitoredRequestTable& table, std::shared_ptr<BackgroundRunner> runner)
        : table(table), runner(std::move(runner)) {}
    bool get(GetMonitoredResponse& record) override { return table.get(record); }
    void put(const GetMonitoredResponse& record) override {
        // A complete record passes even during a stop, so a poller can still learn how the request
        // ended. The exception for an unfinished one unwinds the work and, unless caught there,
        // ends in launch's handler.
        if (!record.isComplete() && runner->isStopping()) throw io_exception(BackgroundRunner::STOPPED_TEXT);
        table.put(record);
    }

private:
    MonitoredRequestTable& table;
    const std::shared_ptr<BackgroundRunner> runner;
};

}  // namespace

BackgroundRunner::~BackgroundRunner() { stop(); }

void BackgroundRunner::launch(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (stopping) throw illegal_state_exception(STOPPED_TEXT);
        // Counted under the same lock as the check: a stop arriving before the thread exists sees
        // 1 and waits for it.
        ++count;
    }
    // Joined by stop, which comes before the runner goes.
    bool started = false;
    try {
        started = threads.start([this, job = std::move(work)]() mutable {
            try {
                job();
            } catch (const std::exception& e) {
                ZLOG_WARNING << "Background command ended by: " << e.what();
            } catch (...) {
                ZLOG_WARNING << "Background command ended by an unknown failure";
            }
            // The work's own shares go before the runner counts it out.
            job = nullptr;
            std::lock_guard<std::mutex> lock(mtx);
            if (--count == 0) idle.notify_all();
        });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mtx);
        // The job never ran, so its count is taken back here; otherwise stop would wait forever.
        if (--count == 0) idle.notify_all();
        throw;
    }
    if (!started) {
        std::lock_guard<std::mutex> lock(mtx);
        if (--count == 0) idle.notify_all();
        throw illegal_state_exception(STOPPED_TEXT);
    }
}

void BackgroundRunner::stop() {
    {
        std::unique_lock<std::mutex> lock(mtx);
        stopping = true;
        if (count != 0) ZLOG_INFO << "Waiting for " << count << " background command(s) to stop";
        // The wait releases mtx, which finishing work needs to count itself out.
        idle.wait(lock, [this] { return count == 0; });
    }
    threads.joinAll();
}

bool BackgroundRunner::isStopping() {
    std::lock_guard<std::mutex> lock(mtx);
    return stopping;
}

bool BackgroundRunner::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mtx);
    return idle.wait_for(lock, limit, [this] { return count == 0; });
}

std::size_t BackgroundRunner::running() {
    std::lock_guard<std::mutex> lock(mtx);
    return count;
}

std::unique_ptr<IMonitoredRequestTable> BackgroundRunner::progressTable(MonitoredRequestTable& table) {
    // shared_from_this requires that a shared pointer already owns the runner.
    return std::make_unique<StoppableTable>(table, shared_from_this());
}

}  // namespace tov_shared
