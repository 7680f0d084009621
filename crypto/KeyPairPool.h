// One RSA key pair made ahead of need on a thread of the pool's own, for an
// exchange that needs a fresh pair every time: take() hands the ready pair
// over and the thread starts on the next one. A pair is handed out once and
// the pool keeps nothing of it; when none is ready, take() makes one on the
// caller's thread.
//
// The pool owns its thread and joins it in stop() and in the destructor; a
// pair still waiting then goes back to the provider. The provider must
// outlive the pool. Any thread may call take(); stop() and the destructor
// belong to the owner.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "crypto/ZCrypto.h"

namespace tov_shared {

class KeyPairPool {
public:
    explicit KeyPairPool(ZCrypto& provider);
    ~KeyPairPool();
    KeyPairPool(const KeyPairPool&) = delete;
    KeyPairPool& operator=(const KeyPairPool&) = delete;

    // A pair of the provider's, the caller's to destroy through it. Throws
    // sgx_exception as generateAsymmetricKey does.
    ZAsymmetricKeyHandle take();
    // Ends and joins the thread; take() still works, on the caller's thread.
    void stop();
    // The thread has been joined (or never ran).
    bool stopped() const;

private:
    void run();

    ZCrypto& provider;
    mutable std::mutex mtx;  // guards ready and stopping
    std::condition_variable wake;
    ZAsymmetricKeyHandle ready = nullptr;
    bool stopping = false;
    std::thread worker;
};

}  // namespace tov_shared
