// The pool of key pairs made ahead: every take is a pair nobody else got,
// the pair is made before it is asked for, and stop joins the thread and
// gives back what it still held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/KeyPairPool.h"
#include "crypto/ZCrypto_OpenSSL.h"

using namespace tov_shared;

namespace {

// The real provider, counting the pairs it makes and takes back.
class CountingProvider : public ZCrypto_OpenSSL {
public:
    ZAsymmetricKeyHandle generateAsymmetricKey() override {
        ZAsymmetricKeyHandle key = ZCrypto_OpenSSL::generateAsymmetricKey();
        ++made;
        return key;
    }
    void destroyAsymmetricKey(ZAsymmetricKeyHandle key) override {
        ZCrypto_OpenSSL::destroyAsymmetricKey(key);
        ++destroyed;
    }
    std::string publicBlob(ZAsymmetricKeyHandle key) {
        uint64_t length = 0;
        std::unique_ptr<uint8_t[]> blob(exportPublicKey(key, length));
        return std::string(reinterpret_cast<const char*>(blob.get()), length);
    }
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
};

// Waits up to 20 s for done.
template <typename Done>
bool within(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(KeyPairPool, APairIsMadeBeforeItIsAskedForAndTheNextOneAfter) {
    CountingProvider provider;
    KeyPairPool pool(provider);
    ASSERT_TRUE(within([&] { return provider.made.load() == 1; }));
    const ZAsymmetricKeyHandle first = pool.take();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(within([&] { return provider.made.load() == 2; }));
    // One ahead only: the pool waits for the next take.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(provider.made.load(), 2);
    provider.destroyAsymmetricKey(first);
    pool.stop();
    EXPECT_EQ(provider.destroyed.load(), provider.made.load());
}

TEST(KeyPairPool, AHeldPoolMakesTheNextPairOnlyOnceReleased) {
    CountingProvider provider;
    KeyPairPool pool(provider);
    ASSERT_TRUE(pool.waitReady(std::chrono::seconds(20)));
    // Two holders: the pair taken under the holds is not replaced until
    // both have gone.
    pool.hold();
    pool.hold();
    const ZAsymmetricKeyHandle first = pool.take();
    ASSERT_NE(first, nullptr);
    pool.release();
    EXPECT_FALSE(pool.waitReady(std::chrono::milliseconds(300)));
    EXPECT_EQ(provider.made.load(), 1);
    pool.release();
    ASSERT_TRUE(pool.waitReady(std::chrono::seconds(20)));
    EXPECT_EQ(provider.made.load(), 2);
    // A release too many changes nothing.
    pool.release();
    const ZAsymmetricKeyHandle second = pool.take();
    ASSERT_TRUE(pool.waitReady(std::chrono::seconds(20)));
    EXPECT_NE(provider.publicBlob(first), provider.publicBlob(second));
    provider.destroyAsymmetricKey(first);
    provider.destroyAsymmetricKey(second);
    pool.stop();
    EXPECT_FALSE(pool.waitReady(std::chrono::milliseconds(0)));
    EXPECT_EQ(provider.destroyed.load(), provider.made.load());
}

TEST(KeyPairPool, AStopWhileHeldReturnsAndJoins) {
    CountingProvider provider;
    KeyPairPool pool(provider);
    pool.hold();
    const ZAsymmetricKeyHandle taken = pool.take();
    pool.stop();
    EXPECT_TRUE(pool.stopped());
    pool.release();
    provider.destroyAsymmetricKey(taken);
    EXPECT_EQ(provider.destroyed.load(), provider.made.load());
}

TEST(KeyPairPool, NoPairIsServedTwice) {
    CountingProvider provider;
    KeyPairPool pool(provider);
    constexpr int kThreads = 4, kEach = 3;
    std::vector<std::vector<ZAsymmetricKeyHandle>> taken(kThreads);
    {
        std::vector<std::thread> takers;
        for (int t = 0; t < kThreads; ++t)
            takers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) taken[t].push_back(pool.take());
            });
        for (auto& taker : takers) taker.join();
    }
    // All held at once: distinct handles are distinct pairs, and so are
    // their public keys.
    std::set<ZAsymmetricKeyHandle> handles;
    std::set<std::string> blobs;
    for (const auto& keys : taken)
        for (const ZAsymmetricKeyHandle key : keys) {
            ASSERT_NE(key, nullptr);
            handles.insert(key);
            blobs.insert(provider.publicBlob(key));
        }
    EXPECT_EQ(handles.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(blobs.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& keys : taken)
        for (const ZAsymmetricKeyHandle key : keys) provider.destroyAsymmetricKey(key);
    pool.stop();
    EXPECT_EQ(provider.destroyed.load(), provider.made.load());
}

TEST(KeyPairPool, StopJoinsTheThreadAndGivesBackTheWaitingPair) {
    CountingProvider provider;
    KeyPairPool pool(provider);
    ASSERT_TRUE(within([&] { return provider.made.load() == 1; }));
    EXPECT_FALSE(pool.stopped());
    pool.stop();
    EXPECT_TRUE(pool.stopped());
    EXPECT_EQ(provider.destroyed.load(), 1);
    // Once stopped, a take still gets a fresh pair, made on the spot.
    const ZAsymmetricKeyHandle late = pool.take();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(provider.made.load(), 2);
    provider.destroyAsymmetricKey(late);
}

TEST(KeyPairPool, AStopWhileThePairIsBeingMadeLeavesNothingBehind) {
    for (int round = 0; round < 3; ++round) {
        CountingProvider provider;
        {
            KeyPairPool pool(provider);
            // The destructor stops, most likely in the middle of the first pair.
        }
        EXPECT_EQ(provider.destroyed.load(), provider.made.load()) << round;
    }
}

// A maker handed in makes every pair, ahead and on the caller's thread alike,
// and the provider makes none.
TEST(KeyPairPool, AMakerHandedInMakesEveryPair) {
    CountingProvider provider;
    const ZAsymmetricKeyHandle model = provider.generateAsymmetricKey();
    uint64_t length = 0;
    std::unique_ptr<uint8_t[]> blob(provider.exportAsymmetricPlatformBound(model, length));
    std::atomic<int> madeByMaker{0};
    {
        KeyPairPool pool(provider, [&](ZCrypto& from) {
            ++madeByMaker;
            return from.importAsymmetricPlatformBound(blob.get(), length);
        });
        ASSERT_TRUE(within([&] { return madeByMaker.load() == 1; }));
        const ZAsymmetricKeyHandle ahead = pool.take();
        pool.stop();
        const ZAsymmetricKeyHandle here = pool.take();
        ASSERT_NE(ahead, nullptr);
        ASSERT_NE(here, nullptr);
        EXPECT_EQ(provider.publicBlob(ahead), provider.publicBlob(model));
        EXPECT_EQ(provider.publicBlob(here), provider.publicBlob(model));
        EXPECT_GE(madeByMaker.load(), 2);
        provider.destroyAsymmetricKey(ahead);
        provider.destroyAsymmetricKey(here);
    }
    EXPECT_EQ(provider.made.load(), 1);
    provider.destroyAsymmetricKey(model);
}

}  // namespace
