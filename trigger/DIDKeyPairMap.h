// One RSA key pair per device identifier (the DID of a notification), kept in
// memory for the life of the process and never written to disk. The service
// asks for an identifier's public key with PUBLIC_KEY and encrypts the
// credentials of later notifications for that identifier with it; after a
// restart it must ask again.
//
// Entries are added, never removed or replaced. mtx guards the map and is
// taken last: under it only the crypto layer is called, which never calls
// back. Every cryptographic operation runs on a crypto provider private to
// the call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tov_shared {

// The exported key pair of one identifier: its length in bytes, then the
// bytes as the crypto provider's exportAsymmetricPlatformBound wrote them.
// Wiped when destroyed.
struct DIDAsymKeyData {
    DIDAsymKeyData(uint64_t length, std::unique_ptr<uint8_t[]> key);
    ~DIDAsymKeyData();
    DIDAsymKeyData(const DIDAsymKeyData&) = delete;
    DIDAsymKeyData& operator=(const DIDAsymKeyData&) = delete;

    const uint64_t length;
    const std::unique_ptr<uint8_t[]> key;
};

class DIDKeyPairMap {
public:
    DIDKeyPairMap() = delete;

    static bool contains(const std::string& id);
    // The identifier's public key as SubjectPublicKeyInfo PEM text, made and
    // stored on first use; "" for an empty identifier.
    static std::string publicKey(const std::string& id);
    // The plaintext of a base64 text encrypted (RSA-OAEP) for the
    // identifier; the text unchanged when the identifier has no key pair.
    // Crypto failures (a text that does not decrypt) throw sgx_exception.
    static std::string decode(const std::string& id, const std::string& text);
    // The counterpart of decode: the base64 of the text encrypted for the
    // identifier; the text unchanged when the identifier has no key pair.
    static std::string encode(const std::string& id, const std::string& text);

private:
    // The stored record of the identifier, or null. Call under mtx; the
    // record stays valid afterwards, as records are never removed.
    static const DIDAsymKeyData* find(const std::string& id);

    static std::map<std::string, std::unique_ptr<DIDAsymKeyData>> map;
    static std::mutex mtx;
};

}  // namespace tov_shared
