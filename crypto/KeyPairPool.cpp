#include "crypto/KeyPairPool.h"

#include <chrono>
#include <exception>

#include "common/ZLog.h"

namespace tov_shared {

namespace {

// After a failed generation: no busy loop on a provider that keeps failing.
constexpr std::chrono::seconds kRetryPause(5);

}  // namespace

KeyPairPool::KeyPairPool(ZCrypto& provider) : provider(provider), worker([this] { run(); }) {}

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
    return provider.generateAsymmetricKey();
}

void KeyPairPool::stop() {
    ZAsymmetricKeyHandle left = nullptr;
    {
        std::lock_guard<std::mutex> lock(mtx);
        stopping = true;
        wake.notify_all();
    }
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
        lock.unlock();
        ZAsymmetricKeyHandle made = nullptr;
        try {
            made = provider.generateAsymmetricKey();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Key pair made ahead failed: " << e.what();
        }
        lock.lock();
        if (!made) {
            wake.wait_for(lock, kRetryPause, [this] { return stopping; });
            continue;
        }
        if (stopping) {
            lock.unlock();
            provider.destroyAsymmetricKey(made);
            return;
        }
        ready = made;
    }
}

}  // namespace tov_shared
