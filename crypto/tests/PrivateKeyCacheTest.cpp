// The parsed private keys kept by their PEM text: exact matches only, the
// kept key shared with a reference of its own, and a bound.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "crypto/PrivateKeyCache.h"

namespace tov_shared {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The cache does not parse: any bytes may stand for the text. A small key
// keeps the generation quick.
Pkey smallKey() { return Pkey(EVP_RSA_gen(1024)); }

const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

Pkey found(PrivateKeyCache& cache, const std::string& text) { return Pkey(cache.find(bytes(text), text.size())); }

TEST(PrivateKeyCache, SharesTheKeyKeptForExactlyItsText) {
    PrivateKeyCache cache;
    const std::string text = "-----BEGIN RSA PRIVATE KEY-----\nkept\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(found(cache, text), nullptr);
    Pkey key = smallKey();
    ASSERT_NE(key, nullptr);
    const Pkey twin(EVP_PKEY_dup(key.get()));
    cache.keep(bytes(text), text.size(), key.get());
    const EVP_PKEY* const kept = key.get();
    // The cache's reference keeps the key after the caller's is gone, and
    // every find hands out one more.
    key.reset();
    for (int round = 0; round < 2; ++round) {
        Pkey shared = found(cache, text);
        ASSERT_EQ(shared.get(), kept);
        EXPECT_EQ(EVP_PKEY_eq(shared.get(), twin.get()), 1);
    }
    std::string changed = text;
    changed[33] ^= 1;
    for (const std::string& other : {changed, text.substr(0, text.size() - 1), text + "\n", std::string()}) {
        EXPECT_EQ(found(cache, other), nullptr) << other;
    }
    Pkey another = smallKey();
    cache.keep(bytes(text), text.size(), another.get());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(found(cache, text).get(), kept);
}

TEST(PrivateKeyCache, DropsTheLeastRecentlyUsedBeyondItsBound) {
    const Pkey key = smallKey();
    ASSERT_NE(key, nullptr);
    PrivateKeyCache cache;
    const auto text = [](size_t i) { return "key text " + std::to_string(i); };
    for (size_t i = 0; i < PrivateKeyCache::kEntries; ++i) cache.keep(bytes(text(i)), text(i).size(), key.get());
    // The first is used again, so the second is the least recently used.
    EXPECT_NE(found(cache, text(0)), nullptr);
    const size_t extra = PrivateKeyCache::kEntries;
    cache.keep(bytes(text(extra)), text(extra).size(), key.get());
    EXPECT_EQ(cache.size(), PrivateKeyCache::kEntries);
    EXPECT_EQ(found(cache, text(1)), nullptr);
    for (size_t i : {size_t(0), size_t(2), extra}) EXPECT_NE(found(cache, text(i)), nullptr) << i;
}

}  // namespace
}  // namespace tov_shared
