// One RSA key pair made ahead of need on a thread of the pool's own, for an
// exchange that needs a fresh pair every time: take() hands the ready pair
// over and the thread starts on the next one. A pair is handed out once and
// the pool keeps nothing of it; when none is ready, take() makes one on the
// caller's thread.
//
// A hold (hold() .. release()) defers the making: a transfer that took its
// pair keeps its cores while it runs, and the next pair is made once no hold
// is left, or kMaxDefer after the holds began, so that transfers which
// overlap without end still find pairs made ahead.
//
// The pairs are the provider's fresh RSA pairs, or what a maker handed in
// returns (a pair of the provider's, made once and copied, where a test or a
// fuzz target must not pay for a key generation per request).
//
// The pool owns its thread and joins it in stop() and in the destructor; a
// pair still waiting then goes back to the provider. The provider must
// outlive the pool. Any thread may call take(); stop() and the destructor
// belong to the owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "crypto/ZCrypto.h"

namespace tov_shared {

class KeyPairPool {
public:
    using Maker = std::function<ZAsymmetricKeyHandle(ZCrypto&)>;

    // A hold defers the next pair at most this long.
    static constexpr std::chrono::seconds kMaxDefer{10};

    // maker, when given, replaces provider.generateAsymmetricKey.
    explicit KeyPairPool(ZCrypto& provider, Maker maker = Maker());
    ~KeyPairPool();
    KeyPairPool(const KeyPairPool&) = delete;
    KeyPairPool& operator=(const KeyPairPool&) = delete;

    // A pair of the provider's, the caller's to destroy through it. Throws
    // sgx_exception as generateAsymmetricKey does.
    ZAsymmetricKeyHandle take();
    // While any hold is out no pair is made ahead (see above). Each hold
    // is released once; a release without a hold is ignored.
    void hold();
    void release();
    // Waits up to limit for a pair to be ready; false when none is (or the
    // pool is stopped).
    bool waitReady(std::chrono::milliseconds limit);
    // Ends and joins the thread; take() still works, on the caller's thread.
    void stop();
    // The thread has been joined (or never ran).
    bool stopped() const;

private:
    void run();
    ZAsymmetricKeyHandle make();

    ZCrypto& provider;
    const Maker maker;
    mutable std::mutex mtx;  // guards ready, stopping, holds and heldSince
    std::condition_variable wake;
    ZAsymmetricKeyHandle ready = nullptr;
    bool stopping = false;
    int holds = 0;
    std::chrono::steady_clock::time_point heldSince;
    std::thread worker;
};

}  // namespace tov_shared
