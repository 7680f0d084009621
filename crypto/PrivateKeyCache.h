// A few RSA private keys parsed from PEM text, kept by that text. A stored
// key pair is imported again for every operation (an identifier's pair for
// each notification, a request pair for each key exchange), and decoding the
// PEM costs more than the RSA operation the pair is imported for.
//
// Callers share the kept key, each with a reference of its own
// (EVP_PKEY_up_ref): nothing changes a key once parsed, OpenSSL's operations
// on a shared key are thread-safe, and the values the first private
// operation works out (Montgomery forms, blinding) then serve the later
// ones instead of being worked out per import.
//
// The cache holds secrets: each text it keeps is wiped, and its reference
// to the key dropped, when the entry drops out (the least recently used one,
// once kEntries are kept) and with the cache. Only texts that parsed are
// kept. Any thread may call; mtx is taken last, and nothing but OpenSSL is
// called under it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tov_shared {

class PrivateKeyCache {
public:
    static constexpr size_t kEntries = 4;

    PrivateKeyCache();
    ~PrivateKeyCache();
    PrivateKeyCache(const PrivateKeyCache&) = delete;
    PrivateKeyCache& operator=(const PrivateKeyCache&) = delete;

    // The one the crypto provider imports through.
    static PrivateKeyCache& process();

    // The key parsed from exactly these bytes, with a reference the caller
    // drops (EVP_PKEY_free); null when none is kept.
    EVP_PKEY* find(const uint8_t* text, size_t length);
    // Keeps key, with a reference of the cache's own, as the one parsed from
    // text; a text kept already is only moved to the front.
    void keep(const uint8_t* text, size_t length, EVP_PKEY* key);
    size_t size() const;

private:
    struct Entry;
    // With mtx held: the kept entry of text, or entries.end().
    std::vector<std::unique_ptr<Entry>>::iterator lookup(const uint8_t* text, size_t length);

    mutable std::mutex mtx;  // guards entries
    // Most recently used first.
    std::vector<std::unique_ptr<Entry>> entries;
};

}  // namespace tov_shared
