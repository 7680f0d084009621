/*
 * Keeps each identifier's key pair as an exported blob rather than a live key handle. Every
 * operation makes its own crypto provider, imports the blob into it, works with the handle and
 * drops both on return. Only publicKey adds pairs, holding the mutex from lookup to insertion;
 * encode and decode hold it just for the lookup and run their cryptography unlocked on the record
 * found.
 */
#include "trigger/DIDKeyPairMap.h"

#include <openssl/crypto.h>

#include "common/Base64.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "crypto/ZCrypto.h"
#include "crypto/ZCrypto_OpenSSL.h"

namespace tov_shared {

std::map<std::string, std::unique_ptr<DIDAsymKeyData>> DIDKeyPairMap::map;
std::mutex DIDKeyPairMap::mtx;

namespace {

// A provider for one operation; deleting it frees every key handle it issued.
std::unique_ptr<ZCrypto> makeProvider() {
    std::unique_ptr<ZCrypto> provider(ZCrypto::createProvider(false, "Default"));
    if (!provider) throw sgx_exception("No crypto provider available");
    return provider;
}

// A provider-allocated array of public bytes.
struct ArrayDelete {
    void operator()(uint8_t* bytes) const { delete[] bytes; }
};
using ProviderBytes = std::unique_ptr<uint8_t[], ArrayDelete>;

// A provider-allocated array of secret bytes, wiped before it is freed.
class WipedBytes {
public:
    // Takes ownership of bytes. The length is copied here, so construct this only after the
    // provider call has filled it in.
    WipedBytes(uint8_t* bytes, uint64_t length) : bytes_(bytes), length_(length) {}
    ~WipedBytes() {
        if (bytes_) {
            // A plain memset just before the delete could be optimised away; OPENSSL_cleanse is
            // not.
            OPENSSL_cleanse(bytes_, length_);
            delete[] bytes_;
        }
    }
    // A copy would wipe and free the same array twice.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    const uint8_t* get() const { return bytes_; }

private:
    uint8_t* bytes_;
    uint64_t length_;
};

std::string pemOf(ZCrypto& provider, ZAsymmetricKeyHandle key) {
    uint64_t length = 0;
    // The export fills in length, so it has to come before the PEM conversion that reads it.
    ProviderBytes blob(provider.exportPublicKey(key, length));
    return ZCrypto_OpenSSL::getPublicKeyPEM(blob.get(), length);
}

}  // namespace

DIDAsymKeyData::DIDAsymKeyData(uint64_t length, std::unique_ptr<uint8_t[]> key)
    : length(length), key(std::move(key)) {}

// The body runs before the members are destroyed, so the key bytes still exist to be wiped.
DIDAsymKeyData::~DIDAsymKeyData() {
    if (key) OPENSSL_cleanse(key.get(), length);
}

// The record sits in its own heap block, so adding other identifiers does not move it and the
// pointer stays good.
const DIDAsymKeyData* DIDKeyPairMap::find(const std::string& id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : found->second.get();
}

bool DIDKeyPairMap::contains(const std::string& id) {
    std::lock_guard<std::mutex> lock(mtx);
    return find(id) != nullptr;
}

std::string DIDKeyPairMap::publicKey(const std::string& id) {
    // Held throughout, key generation included: two first requests for one
    // identifier must not make two pairs.
    std::lock_guard<std::mutex> lock(mtx);
    if (id.empty()) {
        ZLOG_WARNING << "Request for public key made for empty DID, request aborted.";
        return std::string();
    }
    // Declared before the key handles because it owns them: it must live until pemOf has finished.
    std::unique_ptr<ZCrypto> provider = makeProvider();
    if (const DIDAsymKeyData* stored = find(id)) {
        ZAsymmetricKeyHandle key = provider->importAsymmetricPlatformBound(stored->key.get(), stored->length);
        return pemOf(*provider, key);
    }
    ZAsymmetricKeyHandle key = provider->generateAsymmetricKey();
    // The PEM is built before anything is stored, so if this or the export throws, the map gains
    // no entry and the next request generates a fresh pair.
    const std::string pem = pemOf(*provider, key);
    uint64_t length = 0;
    std::unique_ptr<uint8_t[]> exported(provider->exportAsymmetricPlatformBound(key, length));
    map.emplace(id, std::make_unique<DIDAsymKeyData>(length, std::move(exported)));
    return pem;
}

std::string DIDKeyPairMap::decode(const std::string& id, const std::string& text) {
    const DIDAsymKeyData* stored = nullptr;
    {
        std::lock_guard<std::mutex> lock(mtx);
        stored = find(id);
    }
    // The caller gets its input back, not an error, so only the log tells this case from a
    // successful decode.
    if (!stored) {
        ZLOG_WARNING << "Request to decode remote share data with an invalid DID: " << id;
        return text;
    }
    if (text.empty()) return std::string();
    std::unique_ptr<ZCrypto> provider = makeProvider();
    ZAsymmetricKeyHandle key = provider->importAsymmetricPlatformBound(stored->key.get(), stored->length);
    const std::string cipher = base64Decode(text);
    uint64_t length = 0;
    uint8_t* decrypted = provider->decryptDataAsymmetric(
        key, reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), length);
    // The array may be longer; only length bytes were written.
    WipedBytes plain(decrypted, length);
    // Built with an explicit length, so zero bytes inside the plaintext do not cut it short.
    std::string out(reinterpret_cast<const char*>(plain.get()), length);
    return out;
}

std::string DIDKeyPairMap::encode(const std::string& id, const std::string& text) {
    const DIDAsymKeyData* stored = nullptr;
    {
        std::lock_guard<std::mutex> lock(mtx);
        stored = find(id);
    }
    if (!stored) {
        ZLOG_WARNING << "Request to encode remote share data with an invalid DID: " << id;
        return text;
    }
    // Unlike decode, there is no shortcut for empty text here: it is encrypted like any other.
    std::unique_ptr<ZCrypto> provider = makeProvider();
    ZAsymmetricKeyHandle key = provider->importAsymmetricPlatformBound(stored->key.get(), stored->length);
    uint64_t length = 0;
    ProviderBytes cipher(provider->encryptDataAsymmetric(key, reinterpret_cast<const uint8_t*>(text.data()),
                                                         text.size(), length));
    std::string out;
    base64Encode(cipher.get(), length, out, true);
    return out;
}

}  // namespace tov_shared
