// The crypto provider of the agent: AES-256-GCM symmetric keys, RSA-2048 key
// pairs (OAEP encryption, PKCS #1 v1.5 SHA-256 signatures), HMAC-SHA256 hash
// keys, and the key blobs in which keys leave a provider.
//
// Callers hold keys only as opaque handles issued by a provider; a handle
// belongs to that provider until it is given back through the matching
// destroy operation, and deleting the provider frees every handle it still
// holds. Every operation that yields bytes returns an array allocated with
// new[] (the caller frees it with delete[]) and writes its length to the
// caller's out-parameter. Every failure throws sgx_exception.
//
// Key blob layouts (header words are 32-bit little-endian, RSA numbers are
// big-endian without leading zero bytes):
//   symmetric key data blob, 44 bytes: "KDBM", 1, 32, the 32 key bytes;
//   wrapped symmetric key: that blob under RSAES-OAEP (SHA-1, MGF1-SHA-1,
//     empty label), as long as the modulus (256 bytes);
//   RSA public key blob: "RSA1", 2048, E, M, 0, 0, exponent (E bytes),
//     modulus (M bytes): 283 bytes for the system's keys;
//   key pair blob: PKCS #1 "RSA PRIVATE KEY" PEM, NUL, PKCS #1
//     "RSA PUBLIC KEY" PEM, NUL.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

// Opaque key handles; null stands for no key.
struct ZSymmetricKey;
struct ZAsymmetricKey;
struct ZHashKey;
using ZSymmetricKeyHandle = ZSymmetricKey*;
using ZAsymmetricKeyHandle = ZAsymmetricKey*;
using ZHashKeyHandle = ZHashKey*;

class ZCrypto {
public:
    static constexpr uint64_t SYMMETRIC_KEY_SIZE = 32;
    static constexpr uint64_t SYMMETRIC_KEY_BLOB_SIZE = 44;
    static constexpr uint64_t PUBLIC_KEY_BLOB_HEADER_SIZE = 24;
    static constexpr uint64_t GCM_TAG_SIZE = 16;
    static constexpr uint64_t HMAC_SIZE = 32;

    ZCrypto() = default;
    virtual ~ZCrypto() = default;
    ZCrypto(const ZCrypto&) = delete;
    ZCrypto& operator=(const ZCrypto&) = delete;

    // "Default" and "OpenSSL" (exact, case-sensitive) give a new provider
    // owned by the caller; any other name gives null. enclave asks for the
    // enclave variant, which this system does not have: it changes nothing.
    static ZCrypto* createProvider(bool enclave, const std::string& name);
    // No hardware-protected crypto exists here.
    static bool isEnclaveAvailable();
    static void setIgnoreVPro(bool value);
    static bool ignoreVPro;

    virtual int getProviderStatus() = 0;
    virtual std::string getProviderName() = 0;

    virtual ZSymmetricKeyHandle generateSymmetricKey() = 0;
    virtual void destroySymmetricKey(ZSymmetricKeyHandle key) = 0;
    virtual uint8_t* exportSymmetricKey(ZSymmetricKeyHandle key, uint64_t& outLength) = 0;
    virtual uint8_t* exportWrappedSymmetricKey(ZAsymmetricKeyHandle wrappingKey,
                                               ZSymmetricKeyHandle key, uint64_t& outLength) = 0;
    // Takes a 44-byte key data blob (its first 12 bytes are not examined) or
    // a raw 32-byte key.
    virtual ZSymmetricKeyHandle importSymmetricKey(const uint8_t* data, uint64_t length) = 0;
    // cryptoName is the peer's implementation name; it is not needed here.
    virtual ZSymmetricKeyHandle importWrappedSymmetricKey(ZAsymmetricKeyHandle privateKey,
                                                          const uint8_t* data, uint64_t length,
                                                          const std::string& cryptoName) = 0;
    // AES-256-GCM without additional data. The ciphertext is as long as the
    // plaintext; the 16-byte tag goes to tag, not into the array.
    virtual uint8_t* encryptData(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength,
                                 uint8_t* tag, const uint8_t* plaintext, uint64_t length,
                                 uint64_t& outLength) = 0;
    // The same into out, which has room for length bytes, for a caller that
    // seals block after block into one buffer; the ciphertext's length.
    virtual uint64_t encryptDataInto(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength,
                                     uint8_t* tag, const uint8_t* plaintext, uint64_t length,
                                     uint8_t* out) = 0;
    // Fails, returning no plaintext, when the tag does not match.
    virtual uint8_t* decryptData(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength,
                                 const uint8_t* tag, const uint8_t* ciphertext, uint64_t length,
                                 uint64_t& outLength) = 0;

    // RSA, 2048 bits, exponent 65537.
    virtual ZAsymmetricKeyHandle generateAsymmetricKey() = 0;
    virtual void destroyAsymmetricKey(ZAsymmetricKeyHandle key) = 0;
    virtual uint8_t* exportAsymmetricPlatformBound(ZAsymmetricKeyHandle key,
                                                   uint64_t& outLength) = 0;
    // Reads the first PEM private key (PKCS #1 or PKCS #8) before the first
    // NUL byte; the public part after it is not read.
    virtual ZAsymmetricKeyHandle importAsymmetricPlatformBound(const uint8_t* data,
                                                               uint64_t length) = 0;
    virtual uint8_t* exportPublicKey(ZAsymmetricKeyHandle key, uint64_t& outLength) = 0;
    virtual ZAsymmetricKeyHandle importPublicKeyEncoded(const std::string& base64) = 0;
    virtual ZAsymmetricKeyHandle importPublicKey(const uint8_t* data, uint64_t length) = 0;
    // RSAES-OAEP; the result is as long as the modulus.
    virtual uint8_t* encryptDataAsymmetric(ZAsymmetricKeyHandle key, const uint8_t* data,
                                           uint64_t length, uint64_t& outLength) = 0;
    // The array may be longer than outLength; only outLength bytes count.
    virtual uint8_t* decryptDataAsymmetric(ZAsymmetricKeyHandle key, const uint8_t* data,
                                           uint64_t length, uint64_t& outLength) = 0;

    // One hash key yields one HMAC-SHA256 value: generate, hashData one or
    // more times, finishHash once, destroy.
    virtual ZHashKeyHandle generateHashKey(const uint8_t* key, uint32_t keyLength) = 0;
    virtual void destroyHashKey(ZHashKeyHandle key) = 0;
    virtual void hashData(ZHashKeyHandle key, const uint8_t* data, uint64_t length) = 0;
    virtual uint8_t* finishHash(ZHashKeyHandle key, uint64_t& outLength) = 0;
    // RSASSA-PKCS1-v1_5 over a SHA-256 DigestInfo holding the given digest,
    // whatever its length.
    virtual uint8_t* signHash(ZAsymmetricKeyHandle key, const uint8_t* digest,
                              uint64_t digestLength, uint64_t& outLength) = 0;
    // Returns when the signature matches; throws otherwise.
    virtual void verifySignature(ZAsymmetricKeyHandle key, const uint8_t* digest,
                                 uint64_t digestLength, const uint8_t* signature,
                                 uint64_t signatureLength) = 0;
};

}  // namespace tov_shared
