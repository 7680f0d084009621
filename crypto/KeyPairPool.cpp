/*
 * A worker thread and the callers share a single slot, ready, guarded by mtx. run() fills the slot
 * and sleeps until take() empties it, while holds and failed makings postpone the next filling.
 * One condition variable carries every change, so each waiter tests its own predicate.
 */
#include "crypto/KeyPairPool.h"

#include <chrono>
#include <exception>
#include <utility>

#include "common/ZLog.h"

namespace tov_shared {

namespace {

// After a failed generation: no busy loop on a provider that keeps failing.
constexpr std::chrono::seconds kRetryPause(5);

}  // namespace

// The thread starts in the initialiser list, so worker must stay the last member declared: run()
// uses the other members at once.
KeyPairPool::KeyPairPool(ZCrypto& provider, Maker maker)
    : provider(provider), maker(std::move(maker)), worker([this] { run(); }) {}

KeyPairPool::~KeyPairPool() { stop(); }

ZAsymmetricKeyHandle KeyPairPool::take() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (ready) {
            const ZAsymmetricKeyHandle key = ready;
            ready = nullptr;
            wake.notify_all();
            return key;
        }
    }
    return make();
}

ZAsymmetricKeyHandle KeyPairPool::make() { return maker ? maker(provider) : provider.generateAsymmetricKey(); }

void KeyPairPool::hold() {
    std::lock_guard<std::mutex> lock(mtx);
    // Only the first of overlapping holds starts the clock: with holds taken at 0 s and 8 s, the
    // wait ends at 10 s, not 18 s.
    if (holds++ == 0) heldSince = std::chrono::steady_clock::now();
}

void KeyPairPool::release() {
    std::lock_guard<std::mutex> lock(mtx);
    if (holds == 0) return;
    --holds;
    wake.notify_all();
}

bool KeyPairPool::waitReady(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mtx);
    return wake.wait_for(lock, limit, [this] { return stopping || ready; }) && ready;
}

void KeyPairPool::stop() {
    ZAsymmetricKeyHandle left = nullptr;
    {
        std::lock_guard<std::mutex> lock(mtx);
        stopping = true;
        wake.notify_all();
    }
    // Joined without mtx, which run() needs in order to see stopping and leave. A repeated call
    // finds nothing to join.
    if (worker.joinable()) worker.join();
    {
        std::lock_guard<std::mutex> lock(mtx);
        left = ready;
        ready = nullptr;
    }
    if (left) provider.destroyAsymmetricKey(left);
}

bool KeyPairPool::stopped() const { return !worker.joinable(); }

void KeyPairPool::run() {
    std::unique_lock<std::mutex> lock(mtx);
    while (!stopping) {
        if (ready) {
            wake.wait(lock, [this] { return stopping || !ready; });
            continue;
        }
        if (holds > 0) {
            wake.wait_until(lock, heldSince + kMaxDefer, [this] { return stopping || holds == 0; });
            if (stopping) break;
            // Held all along: made now, beside the holders.
            if (holds > 0) heldSince = std::chrono::steady_clock::now();
        }
        // Making a key is slow, so it runs unlocked and take(), hold() and stop() need not wait
        // for it.
        lock.unlock();
        ZAsymmetricKeyHandle made = nullptr;
        try {
            made = make();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Key pair made ahead failed: " << e.what();
        }
        lock.lock();
        if (!made) {
            wake.wait_for(lock, kRetryPause, [this] { return stopping; });
            continue;
        }
        // stop() may have come during the making; this pair never reached the slot, so it is
        // destroyed here.
        if (stopping) {
            lock.unlock();
            provider.destroyAsymmetricKey(made);
            return;
        }
        ready = made;
        wake.notify_all();
    }
}

}  // namespace tov_shared
