// The one crypto provider implementation, on OpenSSL 3's EVP interfaces.
//
// Each instance keeps the handles it issued in three lists (symmetric keys,
// RSA keys, HMAC contexts). Locking: flowmtx, recursive and process-wide,
// serialises every provider operation except the bulk AES-GCM work of
// encryptData/decryptData, which checks the key under keysmtx and runs
// outside both locks so that concurrent transfers do not take turns, and
// the RSA generation of generateAsymmetricKey (only its listing locks). Each
// thread keeps a few contexts already set up with a key (tied to the key's
// serial number, dropped once the key is destroyed), so a block costs only
// a new IV.
// flowmtx is recursive because the re-entry is real: the wrapped-key
// operations (exportWrappedSymmetricKey, importWrappedSymmetricKey) and
// importPublicKeyEncoded run the plain export, import and RSA operations
// under it. keysmtx (plain, process-wide) guards the lists; it is always
// taken after flowmtx and nothing under it takes flowmtx. Neither lock is
// held while calling out of this file. Key material is wiped before it is
// freed. A private key imported again is shared from PrivateKeyCache, whose
// lock is taken after flowmtx, instead of being decoded anew.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/ZCrypto.h"

namespace tov_shared {

struct GcmContextEntry;

class ZCrypto_OpenSSL : public ZCrypto {
public:
    ZCrypto_OpenSSL();
    ~ZCrypto_OpenSSL() override;

    int getProviderStatus() override;
    std::string getProviderName() override;

    ZSymmetricKeyHandle generateSymmetricKey() override;
    void destroySymmetricKey(ZSymmetricKeyHandle key) override;
    uint8_t* exportSymmetricKey(ZSymmetricKeyHandle key, uint64_t& outLength) override;
    uint8_t* exportWrappedSymmetricKey(ZAsymmetricKeyHandle wrappingKey, ZSymmetricKeyHandle key,
                                       uint64_t& outLength) override;
    ZSymmetricKeyHandle importSymmetricKey(const uint8_t* data, uint64_t length) override;
    ZSymmetricKeyHandle importWrappedSymmetricKey(ZAsymmetricKeyHandle privateKey,
                                                  const uint8_t* data, uint64_t length,
                                                  const std::string& cryptoName) override;
    uint8_t* encryptData(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength,
                         uint8_t* tag, const uint8_t* plaintext, uint64_t length,
                         uint64_t& outLength) override;
    uint64_t encryptDataInto(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength, uint8_t* tag,
                             const uint8_t* plaintext, uint64_t length, uint8_t* out) override;
    uint8_t* decryptData(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength,
                         const uint8_t* tag, const uint8_t* ciphertext, uint64_t length,
                         uint64_t& outLength) override;

    ZAsymmetricKeyHandle generateAsymmetricKey() override;
    void destroyAsymmetricKey(ZAsymmetricKeyHandle key) override;
    uint8_t* exportAsymmetricPlatformBound(ZAsymmetricKeyHandle key, uint64_t& outLength) override;
    ZAsymmetricKeyHandle importAsymmetricPlatformBound(const uint8_t* data,
                                                       uint64_t length) override;
    uint8_t* exportPublicKey(ZAsymmetricKeyHandle key, uint64_t& outLength) override;
    ZAsymmetricKeyHandle importPublicKeyEncoded(const std::string& base64) override;
    // Refuses, besides a malformed blob, keys a peer could use to defeat the
    // encryption: an even exponent, one below 3, a modulus below 2048 bits.
    ZAsymmetricKeyHandle importPublicKey(const uint8_t* data, uint64_t length) override;
    uint8_t* encryptDataAsymmetric(ZAsymmetricKeyHandle key, const uint8_t* data, uint64_t length,
                                   uint64_t& outLength) override;
    uint8_t* decryptDataAsymmetric(ZAsymmetricKeyHandle key, const uint8_t* data, uint64_t length,
                                   uint64_t& outLength) override;

    ZHashKeyHandle generateHashKey(const uint8_t* key, uint32_t keyLength) override;
    void destroyHashKey(ZHashKeyHandle key) override;
    void hashData(ZHashKeyHandle key, const uint8_t* data, uint64_t length) override;
    uint8_t* finishHash(ZHashKeyHandle key, uint64_t& outLength) override;
    uint8_t* signHash(ZAsymmetricKeyHandle key, const uint8_t* digest, uint64_t digestLength,
                      uint64_t& outLength) override;
    void verifySignature(ZAsymmetricKeyHandle key, const uint8_t* digest, uint64_t digestLength,
                         const uint8_t* signature, uint64_t signatureLength) override;

    // The X.509 SubjectPublicKeyInfo PEM text of an RSA public key blob, with
    // no NUL at its end. Import failures propagate.
    static std::string getPublicKeyPEM(const uint8_t* blob, uint64_t length);
    // An RSA private key from an unencrypted PEM file, owned by the caller
    // (EVP_PKEY_free); null when the file cannot be opened or holds none.
    static EVP_PKEY* readPrivateKeyFile(const std::string& path);
    // Logs (at ERROR) and consumes the earliest entry of this thread's
    // OpenSSL error queue; code is shown when the queue is empty.
    static void logOpenSSLError(const std::string& operation, unsigned long code);
    // TRACE line with the three list lengths; called under keysmtx.
    void logKeyCounts();

    static std::recursive_mutex flowmtx;
    static std::mutex keysmtx;

private:
    // The calling thread's AES-GCM context for a listed key and a direction,
    // set to the IV; throws (logged) otherwise.
    GcmContextEntry* gcmContext(ZSymmetricKeyHandle key, const uint8_t* iv,
                                       uint32_t ivLength, bool encrypt, const char* op);
    uint8_t* rsaOaep(ZAsymmetricKeyHandle key, const uint8_t* data, uint64_t length,
                     uint64_t& outLength, bool encrypt, const char* op, const char* failed);

    std::vector<ZSymmetricKeyHandle> symmetricKeys;
    std::vector<ZAsymmetricKeyHandle> asymmetricKeys;
    std::vector<ZHashKeyHandle> hashKeys;
};

}  // namespace tov_shared
