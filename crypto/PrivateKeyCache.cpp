/*
 * Parsed keys sit in a short list ordered by use, searched linearly under mtx. Both find() and
 * keep() move a hit to the front, which leaves the entry to evict at the back. Evicting drops only
 * the cache's own reference, so a key already handed out stays valid for its caller.
 */
#include "crypto/PrivateKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tov_shared {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyRef = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

struct PrivateKeyCache::Entry {
    Entry(const uint8_t* bytes, size_t size, PkeyRef parsed)
        : key(std::move(parsed)), text(new uint8_t[size]), length(size) {
        std::memcpy(text.get(), bytes, size);
    }
    // Runs before the members are released, so the buffer still exists. OPENSSL_cleanse is not
    // optimised away as a plain memset could be.
    ~Entry() { OPENSSL_cleanse(text.get(), length); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const PkeyRef key;
    const std::unique_ptr<uint8_t[]> text;
    const size_t length;
};

// OpenSSL is set up first, so that its exit handler runs after the cache
// has freed its keys.
PrivateKeyCache::PrivateKeyCache() { OPENSSL_init_crypto(0, nullptr); }

// Defaulted here because destroying the entries needs the complete Entry type.
PrivateKeyCache::~PrivateKeyCache() = default;

PrivateKeyCache& PrivateKeyCache::process() {
    static PrivateKeyCache cache;
    return cache;
}

std::vector<std::unique_ptr<PrivateKeyCache::Entry>>::iterator PrivateKeyCache::lookup(const uint8_t* text,
                                                                                      size_t length) {
    // The texts are secret: compared in constant time.
    return std::find_if(entries.begin(), entries.end(), [&](const std::unique_ptr<Entry>& entry) {
        // The length test comes first, since CRYPTO_memcmp reads length bytes from both buffers.
        return entry->length == length && CRYPTO_memcmp(entry->text.get(), text, length) == 0;
    });
}

EVP_PKEY* PrivateKeyCache::find(const uint8_t* text, size_t length) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto found = lookup(text, length);
    if (found == entries.end()) return nullptr;
    // With A B C D kept, a hit on C gives C A B D.
    std::rotate(entries.begin(), found, found + 1);
    EVP_PKEY* const key = entries.front()->key.get();
    // The reference is taken under mtx, so no other thread can evict and free the key first.
    return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

void PrivateKeyCache::keep(const uint8_t* text, size_t length, EVP_PKEY* key) {
    if (!key || EVP_PKEY_up_ref(key) != 1) return;
    PkeyRef reference(key);
    // Built before locking, to keep the copy outside mtx. For a duplicate text this entry is
    // discarded on return, wiping its copy and dropping the extra reference.
    std::unique_ptr<Entry> entry(new Entry(text, length, std::move(reference)));
    std::lock_guard<std::mutex> lock(mtx);
    const auto found = lookup(text, length);
    if (found != entries.end()) {
        std::rotate(entries.begin(), found, found + 1);
        return;
    }
    if (entries.size() >= kEntries) entries.pop_back();
    entries.insert(entries.begin(), std::move(entry));
}

size_t PrivateKeyCache::size() const {
    std::lock_guard<std::mutex> lock(mtx);
    return entries.size();
}

}  // namespace tov_shared
