#include "data/CompressSpooledData.h"


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "common/Exceptions.h"
#include "common/Utilities.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const kKeepAliveMime = "application/zip";

// Everything shared, in one object whose destructor stops and joins the
// pump before the list and locks it uses go at exit. spoolermtx guards the
// list and the count; mtx is the waiters' lock. Order: spoolermtx before
// mtx, each before a client's own lock.
struct State {
    std::recursive_mutex spoolermtx;
    std::list<ICompressionClient*> spoolers;
    int32_t spoolers_active = 0;
    std::mutex mtx;
    std::condition_variable cond;      // the slot was freed
    uint64_t releases = 0;             // under mtx: slots freed so far
    std::condition_variable pumpWake;  // exit, or the cycle changed
    bool idleRunning = false;
    bool stopping = false;             // under mtx
    int64_t keepAliveMillis = 10000;   // under mtx
    std::thread pump;

    ~State() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            stopping = true;
        }
        pumpWake.notify_all();
        if (pump.joinable()) pump.join();
    }
};

State& state() {
    static State s;
    return s;
}

void keepAlive(ICompressionClient* client) {
    try {
        client->sendPrepend(kKeepAliveMime, false, false);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Compression keep-alive failed: " << e.what();
    }
}

// The pump: every cycle, a keep-alive for every listed client.
void trackIdle() {
    State& s = state();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.mtx);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.keepAliveMillis);
            s.pumpWake.wait_until(lock, deadline, [&] { return s.stopping || std::chrono::steady_clock::now() >= deadline; });
            if (s.stopping) return;
        }
        std::lock_guard<std::recursive_mutex> lock(s.spoolermtx);
        for (ICompressionClient* client : s.spoolers)
            if (client) keepAlive(client);
    }
}

}  // namespace

bool CompressSpooledData::checkAbort(void* client) {
    return client != nullptr && static_cast<ICompressionClient*>(client)->isClosed();
}

int CompressSpooledData::compress(int destinationFd, const std::vector<std::string>& files,
                                  const std::vector<std::string>& names, ICompressionClient* client) {
    State& s = state();
    {
        std::lock_guard<std::recursive_mutex> lock(s.spoolermtx);
        if (!s.idleRunning) {
            s.idleRunning = true;
            s.pump = std::thread(trackIdle);
        }
        s.spoolers.push_back(client);
        ZLOG_TRACE << "Compressions active: " << s.spoolers.size();
    }
    for (;;) {
        // Read before the test, so a release between the test and the wait
        // is not missed.
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(s.mtx);
            seen = s.releases;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(s.spoolermtx);
            if (s.spoolers_active <= 0) {
                ++s.spoolers_active;
                break;
            }
        }
        if (client && client->isClosed()) {
            ZLOG_INFO << "Compression given up while queued: " << Utilities::threadId();
            finalize(client, false);
            return 4;
        }
        ZLOG_TRACE << "Compression instance queued: " << Utilities::threadId();
        {
            std::unique_lock<std::mutex> lock(s.mtx);
            s.cond.wait_for(lock, std::chrono::milliseconds(s.keepAliveMillis),
                            [&] { return s.releases != seen || s.stopping; });
        }
        if (client) keepAlive(client);
    }
    ZLOG_TRACE << "Compression instance dequeued and activated: " << Utilities::threadId();
    int status = 0;
    try {
        status = Utilities::compressFiles(destinationFd, files, names, &CompressSpooledData::checkAbort, client);
    } catch (const std::exception& e) {
        finalize(client, true);
        ZLOG_TRACE << "Compression failed=" << e.what();
        throw compression_exception(e.what());
    } catch (...) {
        finalize(client, true);
        ZLOG_TRACE << "Compression failed=<unkown>";
        throw compression_exception("Compression failed due to unknown error type");
    }
    finalize(client, true);
    return status;
}

void CompressSpooledData::finalize(ICompressionClient* client, bool heldSlot) {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.spoolermtx);
    s.spoolers.remove(client);
    ZLOG_TRACE << "Compressions active: " << s.spoolers.size();
    if (!heldSlot) return;
    std::lock_guard<std::mutex> waiters(s.mtx);
    ++s.releases;
    s.cond.notify_all();
    ZLOG_TRACE << "Compression instance finalized: " << Utilities::threadId();
    --s.spoolers_active;
}

void CompressSpooledData::setKeepAliveMillis(int64_t millis) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mtx);
        s.keepAliveMillis = std::max<int64_t>(1, millis);
    }
    s.pumpWake.notify_all();
}

bool CompressSpooledData::pumpStarted() {
    std::lock_guard<std::recursive_mutex> lock(state().spoolermtx);
    return state().idleRunning;
}

size_t CompressSpooledData::listed() {
    std::lock_guard<std::recursive_mutex> lock(state().spoolermtx);
    return state().spoolers.size();
}

int32_t CompressSpooledData::active() {
    std::lock_guard<std::recursive_mutex> lock(state().spoolermtx);
    return state().spoolers_active;
}

}  // namespace tov_shared
