/*
 * Admits one caller at a time to Utilities::compressFiles and keeps the listed clients'
 * connections alive meanwhile. compressInTurn lists its client, loops until spoolersActive shows a
 * free slot, compresses, and has finalize unlist the client and free the slot. The list and the
 * slot are guarded by spoolermtx, while waiters sleep on mtx and watch the releases count.
 */
#include "data/CompressSpooledData.h"

#include <algorithm>
#include <chrono>

#include "common/Exceptions.h"
#include "common/InstalledInstance.h"
#include "common/Utilities.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const kKeepAliveMime = "application/zip";

void keepAlive(ICompressionClient* client) {
    try {
        client->sendPrepend(kKeepAliveMime, false, false);
    } catch (const std::exception& e) {
        // A failure is only logged, so in the pump's pass the next client still gets its
        // keep-alive, and a waiter keeps waiting for its turn.
        ZLOG_WARNING << "Compression keep-alive failed: " << e.what();
    }
}

}  // namespace

CompressSpooledData::CompressSpooledData(int64_t keepAliveMillis)
    : keepAliveMillis(std::max<int64_t>(1, keepAliveMillis)) {}

CompressSpooledData::~CompressSpooledData() { stop(); }

CompressSpooledData& CompressSpooledData::getInstance() {
    return InstalledInstance<CompressSpooledData>::installedOrDefault();
}

int CompressSpooledData::compress(int destinationFd, const std::vector<std::string>& files,
                                  const std::vector<std::string>& names, ICompressionClient* client,
                                  const Utilities::EntryOpener& open) {
    return getInstance().compressInTurn(destinationFd, files, names, client, open);
}

bool CompressSpooledData::checkAbort(void* client) {
    // The cast is valid only for a pointer that was an ICompressionClient* when it became void*,
    // as in compressInTurn.
    return client != nullptr && static_cast<ICompressionClient*>(client)->isClosed();
}

void CompressSpooledData::stop() { pump.stop(); }

void CompressSpooledData::keepListedAlive() {
    // Held for the whole pass: finalize needs the same lock, so a client cannot be unlisted, and
    // its caller return, while the pump is using it.
    std::lock_guard<std::recursive_mutex> lock(spoolermtx);
    for (ICompressionClient* client : spoolers)
        if (client) keepAlive(client);
}

int CompressSpooledData::compressInTurn(int destinationFd, const std::vector<std::string>& files,
                                        const std::vector<std::string>& names, ICompressionClient* client,
                                        const Utilities::EntryOpener& open) {
    if (!pump.started()) {
        // Keeps the cycle read and the start together, so a setKeepAliveMillis comes wholly before
        // or after them.
        std::lock_guard<std::mutex> lock(mtx);
        pump.start(keepAliveMillis, [this] { keepListedAlive(); });
    }
    {
        std::lock_guard<std::recursive_mutex> lock(spoolermtx);
        // A null client is listed and counted too; it just gets no keep-alives and cannot abort.
        spoolers.push_back(client);
        ZLOG_TRACE << "Compressions active: " << spoolers.size();
    }
    for (;;) {
        // Read before the test, so a release between the test and the wait
        // is not missed.
        uint64_t seen = 0;
        int64_t cycle = 0;
        {
            std::lock_guard<std::mutex> lock(mtx);
            seen = releases;
            cycle = keepAliveMillis;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(spoolermtx);
            // Test and increment share one lock, so two waiters woken by the same release cannot
            // both take the slot. Waiters have no fixed order: the first to get here wins.
            if (spoolersActive <= 0) {
                ++spoolersActive;
                break;
            }
        }
        if (client && client->isClosed()) {
            ZLOG_INFO << "Compression given up while queued: " << Utilities::threadId();
            // This caller never held the slot, hence false: freeing it would let a second
            // compression run beside the active one.
            finalize(client, false);
            return 4;
        }
        ZLOG_TRACE << "Compression instance queued: " << Utilities::threadId();
        {
            std::unique_lock<std::mutex> lock(mtx);
            // With seen at 5, a release that makes the count 6 ends the wait early; otherwise it
            // lasts one cycle. Either way a keep-alive follows and the slot is tried again.
            cond.wait_for(lock, std::chrono::milliseconds(cycle), [&] { return releases != seen; });
        }
        if (client) keepAlive(client);
    }
    ZLOG_TRACE << "Compression instance dequeued and activated: " << Utilities::threadId();
    int status = 0;
    try {
        // Runs with neither mutex held, so the pump and the waiters carry on during a long
        // compression.
        status = Utilities::compressFiles(destinationFd, files, names, &CompressSpooledData::checkAbort, client, open);
    } catch (const std::exception& e) {
        finalize(client, true);
        ZLOG_TRACE << "Compression failed=" << e.what();
        throw compression_exception(e.what());
    } catch (...) {
        // The slot must be freed for exceptions of other types too, or later callers would queue
        // without end.
        finalize(client, true);
        ZLOG_TRACE << "Compression failed=<unkown>";
        throw compression_exception("Compression failed due to unknown error type");
    }
    finalize(client, true);
    return status;
}

void CompressSpooledData::finalize(ICompressionClient* client, bool heldSlot) {
    std::lock_guard<std::recursive_mutex> lock(spoolermtx);
    spoolers.remove(client);
    ZLOG_TRACE << "Compressions active: " << spoolers.size();
    if (!heldSlot) return;
    std::lock_guard<std::mutex> waiters(mtx);
    // Counted under mtx, the lock the waiters test it under. spoolermtx is held until the return,
    // so a woken waiter cannot look at spoolersActive before the decrement below.
    ++releases;
    cond.notify_all();
    ZLOG_TRACE << "Compression instance finalized: " << Utilities::threadId();
    --spoolersActive;
}

void CompressSpooledData::setKeepAliveMillis(int64_t millis) {
    std::lock_guard<std::mutex> lock(mtx);
    // A waiter already asleep finishes its old cycle and reads the new one on its next pass.
    keepAliveMillis = std::max<int64_t>(1, millis);
    pump.setInterval(keepAliveMillis);
}

bool CompressSpooledData::pumpStarted() { return pump.started(); }

size_t CompressSpooledData::listed() {
    std::lock_guard<std::recursive_mutex> lock(spoolermtx);
    return spoolers.size();
}

int32_t CompressSpooledData::active() {
    std::lock_guard<std::recursive_mutex> lock(spoolermtx);
    return spoolersActive;
}

}  // namespace tov_shared
