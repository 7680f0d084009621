/*
 * Turns opaque key handles into OpenSSL EVP calls for AES-256-GCM, RSA and HMAC-SHA256. A generate
 * or import call fills a handle while a smart pointer owns it, then lists it in the provider,
 * whose destructor frees what is still listed. AES data takes a separate path: gcmContext checks
 * the handle against the list under a short lock, then works on a cipher context cached for the
 * calling thread. Two static mutexes are shared by all providers, and flowmtx is taken before
 * keysmtx wherever both are held. Failures clear OpenSSL's error queue and throw sgx_exception.
 */
#include "crypto/ZCrypto_OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/Base64.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "crypto/PrivateKeyCache.h"


namespace tov_shared {

// The handle types: opaque to callers, each separately allocated.
struct ZSymmetricKey {
    // Held in the clear while the handle lives, so SymmetricKeyDelete has to wipe it before the
    // memory goes back to the heap.
    uint8_t key[ZCrypto::SYMMETRIC_KEY_SIZE];
    // Unique for the process's life: a cached cipher context is tied to it,
    // not to the address, which a later key may reuse.
    uint64_t serial;
};
struct ZAsymmetricKey {
    // One counted reference to the OpenSSL key. It may hold just the public half, as after
    // importPublicKey; private-key operations on such a handle fail inside OpenSSL.
    EVP_PKEY* pkey;
};
struct ZHashKey {
    // Running HMAC state, already keyed by generateHashKey. It is null just while the handle is
    // being built, before it is listed.
    EVP_MAC_CTX* ctx;
};

// Serialises the key management, RSA and hash operations across all providers. It is recursive
// because these operations call each other: exportWrappedSymmetricKey holds it while
// exportSymmetricKey and rsaOaep lock it again.
std::recursive_mutex ZCrypto_OpenSSL::flowmtx;
// Guards the handle lists. It is not recursive, so code that holds it must not call a method that
// locks it, such as importSymmetricKey or gcmContext.
std::mutex ZCrypto_OpenSSL::keysmtx;

namespace {

// Serves both as the size of generated keys and as the smallest modulus importPublicKey accepts.
constexpr int RSA_BITS = 2048;
constexpr unsigned long RSA_EXPONENT = 65537;
constexpr uint8_t KEY_BLOB_MAGIC[4] = {0x4B, 0x44, 0x42, 0x4D};     // "KDBM"
constexpr uint8_t PUBLIC_BLOB_MAGIC[4] = {0x52, 0x53, 0x41, 0x31};  // "RSA1"

// Readable reasons in the error lines, loaded with the program.
const bool errorStringsLoaded =
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;

// Fetched once: an implicit fetch on every cipher initialisation would cost
// more than the encryption of a small block.
EVP_CIPHER* aes256gcm() {
    // The function-local static is initialised once even when threads race here. A failed fetch
    // leaves it null for good, and every later context setup then fails in EVP_CipherInit_ex.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

EVP_MAC* hmac() {
    // Fetched once and kept for the life of the process, like the cipher; generateHashKey tests
    // the result for null before using it.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

struct SymmetricKeyDelete {
    void operator()(ZSymmetricKey* key) const {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be deleted.
        OPENSSL_cleanse(key->key, sizeof(key->key));
        delete key;
    }
};
struct AsymmetricKeyDelete {
    void operator()(ZAsymmetricKey* key) const {
        // Gives up one reference, so a pair that something else also references stays alive. Null
        // is accepted, which matters for a handle whose pkey was not filled in yet.
        EVP_PKEY_free(key->pkey);
        delete key;
    }
};
struct HashKeyDelete {
    void operator()(ZHashKey* key) const {
        // Also runs for a handle whose context could not be created, since EVP_MAC_CTX_free
        // ignores null.
        EVP_MAC_CTX_free(key->ctx);
        delete key;
    }
};
using SymmetricKeyPtr = std::unique_ptr<ZSymmetricKey, SymmetricKeyDelete>;
using AsymmetricKeyPtr = std::unique_ptr<ZAsymmetricKey, AsymmetricKeyDelete>;
using HashKeyPtr = std::unique_ptr<ZHashKey, HashKeyDelete>;

// Makes an OpenSSL free function part of the deleter's type, so these unique_ptr types store no
// function pointer and need no deleter argument when constructed.
template <typename T, void (*Free)(T*)>
struct OpenSSLDelete {
    void operator()(T* p) const { Free(p); }
};
// OPENSSL_free is a macro and cannot be a template argument, hence this real function for
// OpenSSLBytesPtr.
void freeOpenSSLBytes(unsigned char* p) { OPENSSL_free(p); }
using CipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, OpenSSLDelete<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDelete<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLDelete<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDelete<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDelete<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSSLDelete<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpenSSLDelete<OSSL_PARAM, OSSL_PARAM_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, OpenSSLDelete<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, OpenSSLDelete<X509_SIG, X509_SIG_free>>;
using OpenSSLBytesPtr = std::unique_ptr<unsigned char, OpenSSLDelete<unsigned char, freeOpenSSLBytes>>;

// An output array that is wiped before it is freed, unless released to the
// caller.
class SecretArray {
public:
    explicit SecretArray(uint64_t size) : data_(new uint8_t[size]), size_(size) {}
    // Takes over an array of the given size.
    SecretArray(uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    ~SecretArray() {
        // After release() the pointer is null and the array belongs to the caller, so nothing is
        // wiped or freed here.
        if (data_) {
            OPENSSL_cleanse(data_, size_);
            delete[] data_;
        }
    }
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    uint8_t* get() const { return data_; }
    // Hands the array over unwiped. Call it as the last step, once nothing after it can fail, or
    // the array would leak.
    uint8_t* release() {
        uint8_t* p = data_;
        data_ = nullptr;
        return p;
    }

private:
    uint8_t* data_;
    uint64_t size_;
};

// Wipes a stack copy of key material on every exit path.
class KeyCopy {
public:
    KeyCopy() = default;
    // A destructor also runs when failLogged throws, so gcmContext needs no wipe of its own on its
    // error branches.
    ~KeyCopy() { OPENSSL_cleanse(key, sizeof(key)); }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    uint8_t key[ZCrypto::SYMMETRIC_KEY_SIZE];
};

[[noreturn]] void fail(const std::string& message) {
    // Entries beyond the one reported would only mislead a later error line.
    ERR_clear_error();
    throw sgx_exception(message);
}

[[noreturn]] void failLogged(const std::string& operation, const std::string& message,
                             unsigned long code = 0) {
    // Logging has to come first: it reads the error queue that fail() then empties.
    ZCrypto_OpenSSL::logOpenSSLError(operation, code);
    fail(message);
}

// OpenSSL would otherwise ask on the terminal for the password of an
// encrypted key.
int noPassword(char*, int, int, void*) { return -1; }

// Writes byte by byte, so the result does not depend on the machine's byte order or on alignment.
// For example 2048 (0x800) becomes 00 08 00 00.
void putLE32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t getLE32(const uint8_t* p) {
    // Each byte is widened to 32 bits before the shift; otherwise it would be promoted to signed
    // int, and a top byte of 0x80 or more would shift into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Empty inputs still need a valid pointer for OpenSSL.
const uint8_t* nonNull(const uint8_t* data) {
    // Static, so the address stays valid after the return. Callers pair it with length 0, and the
    // byte itself is then not read.
    static const uint8_t empty = 0;
    return data ? data : &empty;
}

// The DER DigestInfo { sha256, NULL, digest } that PKCS #1 v1.5 signs.
std::vector<uint8_t> sha256DigestInfo(const uint8_t* digest, uint64_t length) {
    // ASN1_OCTET_STRING_set takes an int length. An empty vector is the failure result here;
    // signHash and verifySignature turn it into an exception.
    if (length > INT_MAX) return {};
    X509SigPtr sig(X509_SIG_new());
    if (!sig) return {};
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* octets = nullptr;
    // Both pointers refer to parts inside sig and are filled in place; they must not be freed
    // separately.
    X509_SIG_getm(sig.get(), &algorithm, &octets);
    if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(length)) != 1) {
        return {};
    }
    // A null pointer makes i2d_X509_SIG allocate the buffer itself, which is why it is freed
    // through OPENSSL_free. For a 32-byte digest the encoding is 51 bytes: a 19-byte prefix and
    // the digest.
    unsigned char* der = nullptr;
    int derLength = i2d_X509_SIG(sig.get(), &der);
    if (derLength <= 0) return {};
    OpenSSLBytesPtr owner(der);
    return std::vector<uint8_t>(der, der + derLength);
}

PkeyCtxPtr rsaContext(EVP_PKEY* pkey) {
    // The result is empty when the context cannot be created, so each caller tests it before the
    // init call.
    return PkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
}

bool setOaep(EVP_PKEY_CTX* ctx) {
    // These settings are accepted only after EVP_PKEY_encrypt_init or EVP_PKEY_decrypt_init has
    // chosen the operation. Both hash names are part of the wire format: a peer using another hash
    // for either one could not unwrap the key.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA1", nullptr) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA1", nullptr) == 1;
}

// PKCS #1 PEM ("RSA PRIVATE KEY" / "RSA PUBLIC KEY") of the selected part.
bool writePkcs1Pem(EVP_PKEY* pkey, int selection, BIO* bio) {
    // The "type-specific" structure selects the PKCS #1 form for RSA. A context can be created
    // even if no encoder fits the request, so the encoder count is checked before writing.
    EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "PEM", "type-specific", nullptr));
    return ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0 &&
           OSSL_ENCODER_to_bio(ctx.get(), bio) == 1;
}

// Only the RSA decoders of PEM text are set up (PKCS #1 "RSA PRIVATE KEY" and
// PKCS #8 "PRIVATE KEY"): a decoder chain for every key type costs more than
// the private-key operation the pair is read for.
EVP_PKEY* readRsaPrivateKey(BIO* bio) {
    // The decoder stores its result through this pointer while OSSL_DECODER_from_bio runs, so it
    // must outlive the context that holds its address.
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr,
                                      nullptr),
        &OSSL_DECODER_CTX_free);
    // The order matters: a context may exist without any usable decoder, and the password callback
    // must be in place before decoding starts.
    if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0 ||
        OSSL_DECODER_CTX_set_pem_password_cb(ctx.get(), noPassword, nullptr) != 1 ||
        OSSL_DECODER_from_bio(ctx.get(), bio) != 1)
        return nullptr;
    // Owning the key here frees it if the type check rejects it. On success the caller receives
    // the reference and has to free it.
    PkeyPtr pkey(raw);
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "RSA")) return nullptr;
    return pkey.release();
}

}  // namespace

// One cached cipher context with what identifies it: key address, serial and direction. It stands
// outside the unnamed namespace because the member function gcmContext returns it.
struct GcmContextEntry {
    // Used for comparison and not read through, since the key may already be gone.
    const ZSymmetricKey* key = nullptr;
    uint64_t serial = 0;
    bool encrypt = false;
    // IV length the context is currently set to; it lets gcmContext skip a control call when the
    // next IV has the same length.
    int ivLength = 0;
    // Owned by the entry. Null marks the entry as free, whatever the other fields hold.
    EVP_CIPHER_CTX* ctx = nullptr;
};

namespace {

// Starts at 1, so the serial 0 of an empty entry matches no key. Relaxed order is enough because
// only uniqueness matters, not ordering with other memory.
std::atomic<uint64_t> nextKeySerial{1};
// Counts destroyed keys, so that threads drop contexts of dead keys.
std::atomic<uint64_t> keysDestroyed{0};

ZSymmetricKey* newSymmetricKey() {
    // The key bytes are left uninitialised. Callers wrap the result in SymmetricKeyPtr at once and
    // fill it before listing it.
    ZSymmetricKey* key = new ZSymmetricKey;
    key->serial = nextKeySerial.fetch_add(1, std::memory_order_relaxed);
    return key;
}

// AES-GCM contexts already set up with a key, per thread: a block then costs
// only the new IV instead of a context's creation and key schedule. Freeing a
// context wipes its key schedule.
class GcmContextCache {
public:
    using Entry = GcmContextEntry;

    GcmContextCache() = default;
    GcmContextCache(const GcmContextCache&) = delete;
    GcmContextCache& operator=(const GcmContextCache&) = delete;
    ~GcmContextCache() {
        // Runs when the thread ends and frees the contexts it still holds.
        for (Entry& e : entries_) drop(&e);
    }

    Entry* find(const ZSymmetricKey* key, uint64_t serial, bool encrypt) {
        for (Entry& e : entries_) {
            // Address and serial must both match. If key A with serial 5 is destroyed and key B
            // with serial 6 gets the same address, an entry for A does not answer a lookup for B.
            // Encryption and decryption with one key take separate entries.
            if (e.ctx && e.key == key && e.serial == serial && e.encrypt == encrypt) return &e;
        }
        return nullptr;
    }
    // A free entry, or the oldest one emptied.
    Entry* vacant() {
        for (Entry& e : entries_) {
            if (!e.ctx) return &e;
        }
        // next_ moves only on eviction. With all four entries in use, the next miss empties entry
        // 0, the one after it entry 1, and after entry 3 it wraps to 0. A caller must not keep an
        // entry pointer across this call.
        Entry* e = &entries_[next_];
        next_ = (next_ + 1) % kEntries;
        drop(e);
        return e;
    }
    void drop(Entry* e) {
        // Works on an entry that has no context yet, which GcmUse relies on when
        // EVP_CIPHER_CTX_new fails. Resetting the fields afterwards makes the entry free again and
        // leaves no dangling pointer.
        if (e->ctx) EVP_CIPHER_CTX_free(e->ctx);
        *e = Entry();
    }
    // After a key was destroyed anywhere: drops the entries whose key is not
    // in live (called with the list's lock held).
    void prune(const std::vector<ZSymmetricKeyHandle>& live) {
        // The usual case costs one atomic load: with no key destroyed since this thread last
        // looked, the list is not searched.
        const uint64_t destroyed = keysDestroyed.load(std::memory_order_acquire);
        if (destroyed == destroyedSeen_) return;
        destroyedSeen_ = destroyed;
        for (Entry& e : entries_) {
            if (!e.ctx) continue;
            // The stored address is only compared. The serial is then read through the list's own
            // pointer, which is known to be alive, and not through the entry's. An entry of
            // another provider's key is dropped here too, which costs just a new key setup later.
            auto it = std::find(live.begin(), live.end(), e.key);
            if (it == live.end() || (*it)->serial != e.serial) drop(&e);
        }
    }

private:
    // Counts pairs of key and direction: two keys used both for encryption and decryption fill the
    // cache.
    static constexpr size_t kEntries = 4;
    Entry entries_[kEntries];
    size_t next_ = 0;
    uint64_t destroyedSeen_ = 0;
};

// One cache per thread, so its entries need no lock; the list passed to prune() still does.
thread_local GcmContextCache gcmContexts;

// Returns how many entries were removed. The destroy methods free a handle only if this is above
// zero, so an unknown or already destroyed handle is ignored instead of being freed twice.
template <typename Handle>
size_t removeAll(std::vector<Handle>& list, Handle handle) {
    size_t before = list.size();
    list.erase(std::remove(list.begin(), list.end(), handle), list.end());
    return before - list.size();
}

}  // namespace

ZCrypto_OpenSSL::ZCrypto_OpenSSL() {
    (void)errorStringsLoaded;
    ZLOG_INFO << "Instantiating Open SSL crypto provider";
}

ZCrypto_OpenSSL::~ZCrypto_OpenSSL() {
    // No lock is taken, so no other thread may still be using this provider when it is deleted.
    // Handles freed here are invalid for callers from then on.
    for (ZSymmetricKeyHandle key : symmetricKeys) SymmetricKeyDelete()(key);
    for (ZAsymmetricKeyHandle key : asymmetricKeys) AsymmetricKeyDelete()(key);
    for (ZHashKeyHandle key : hashKeys) HashKeyDelete()(key);
}

int ZCrypto_OpenSSL::getProviderStatus() { return 0; }

std::string ZCrypto_OpenSSL::getProviderName() { return "OpenSSL"; }

void ZCrypto_OpenSSL::logOpenSSLError(const std::string& operation, unsigned long code) {
    // Takes the oldest entry off the queue, usually the one nearest the cause. The caller's code
    // is used only when OpenSSL queued nothing.
    unsigned long error = ERR_get_error();
    if (error == 0) error = code;
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    // Two hex digits per byte and the terminator: 17 characters where unsigned long has 8 bytes.
    char hex[2 * sizeof(unsigned long) + 1];
    std::snprintf(hex, sizeof(hex), "%lx", error);
    ZLOG_ERROR << "Error message in " << operation << ": " << hex << ", " << text;
}

void ZCrypto_OpenSSL::logKeyCounts() {
    // Reads the lists without locking. Callers already hold keysmtx, and locking it again here
    // would deadlock.
    ZLOG_TRACE << "Crypto key counts, Open SSL provider: " << static_cast<const void*>(this)
               << ", symmetric keys=" << symmetricKeys.size()
               << ", asymmetric keys=" << asymmetricKeys.size() << ", hash keys=" << hashKeys.size();
}

// ---------------------------------------------------------------------------
// Symmetric keys

ZSymmetricKeyHandle ZCrypto_OpenSSL::generateSymmetricKey() {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    ZLOG_TRACE << "Generating symmetric key";
    SymmetricKeyPtr key(newSymmetricKey());
    // Runs before the key is listed, so on failure the smart pointer discards it and no caller or
    // list ever sees a half-filled key.
    if (RAND_bytes(key->key, static_cast<int>(SYMMETRIC_KEY_SIZE)) != 1) {
        failLogged("generateSymmetricKey", "Error generating symmetric key, RAND_bytes failed");
    }
    ZLOG_TRACE << "Symmetric key handle generated";
    std::lock_guard<std::mutex> keys(keysmtx);
    // The smart pointer still owns the key during push_back; if the list cannot grow, the key is
    // wiped and freed instead of leaking.
    symmetricKeys.push_back(key.get());
    logKeyCounts();
    return key.release();
}

void ZCrypto_OpenSSL::destroySymmetricKey(ZSymmetricKeyHandle key) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    std::lock_guard<std::mutex> keys(keysmtx);
    // The list is searched by address before the handle is dereferenced, so a stale handle is not
    // read. Removal precedes deletion, so the list holds no dead pointer.
    if (key && removeAll(symmetricKeys, key) > 0) {
        SymmetricKeyDelete()(key);
        // Raised while keysmtx is held, the same lock under which prune() reads it, so a thread
        // that sees the new count also sees the list without the key.
        keysDestroyed.fetch_add(1, std::memory_order_release);
    }
    logKeyCounts();
}

uint8_t* ZCrypto_OpenSSL::exportSymmetricKey(ZSymmetricKeyHandle key, uint64_t& outLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    if (!key) fail("Error exporting symmetric key, no key");
    outLength = SYMMETRIC_KEY_BLOB_SIZE;
    uint8_t* blob = new uint8_t[SYMMETRIC_KEY_BLOB_SIZE];
    std::memcpy(blob, KEY_BLOB_MAGIC, 4);
    putLE32(blob + 4, 1);
    putLE32(blob + 8, static_cast<uint32_t>(SYMMETRIC_KEY_SIZE));
    // The key starts at offset 12, after the magic and two 32-bit words, and fills the blob up to
    // 44 bytes. importSymmetricKey derives the same offset as 44 - 32.
    std::memcpy(blob + 12, key->key, SYMMETRIC_KEY_SIZE);
    return blob;
}

uint8_t* ZCrypto_OpenSSL::exportWrappedSymmetricKey(ZAsymmetricKeyHandle wrappingKey,
                                                    ZSymmetricKeyHandle key, uint64_t& outLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    outLength = 0;
    uint64_t blobLength = 0;
    // Takes ownership of the plain key blob at once, so it is wiped whether the RSA step returns
    // or throws. Only the wrapped form leaves this method.
    SecretArray blob(exportSymmetricKey(key, blobLength), SYMMETRIC_KEY_BLOB_SIZE);
    return encryptDataAsymmetric(wrappingKey, blob.get(), blobLength, outLength);
}

ZSymmetricKeyHandle ZCrypto_OpenSSL::importSymmetricKey(const uint8_t* data, uint64_t length) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    const uint8_t* source = nullptr;
    // The length alone selects the format: with 44 bytes the key is read from offset 12, with 32
    // bytes from the start. Other lengths, or null data, are refused before a key is allocated.
    if (data && length == SYMMETRIC_KEY_BLOB_SIZE) {
        ZLOG_TRACE << "Unwrapping header from BCRYPT_KEY_DATA_BLOB_HEADER";
        source = data + (SYMMETRIC_KEY_BLOB_SIZE - SYMMETRIC_KEY_SIZE);
    } else if (data && length == SYMMETRIC_KEY_SIZE) {
        source = data;
    } else {
        fail("Error importing symmetric key, data size is invalid");
    }
    SymmetricKeyPtr key(newSymmetricKey());
    std::memcpy(key->key, source, SYMMETRIC_KEY_SIZE);
    std::lock_guard<std::mutex> keys(keysmtx);
    symmetricKeys.push_back(key.get());
    logKeyCounts();
    return key.release();
}

ZSymmetricKeyHandle ZCrypto_OpenSSL::importWrappedSymmetricKey(ZAsymmetricKeyHandle privateKey,
                                                               const uint8_t* data,
                                                               uint64_t length,
                                                               const std::string& /*cryptoName*/) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    if (!data || length == 0) fail("Attempt to import wrapped symmetric key using empty data");
    uint64_t plainLength = 0;
    // Throws on a null key, so the privateKey access below is reached only with a real handle.
    uint8_t* plain = decryptDataAsymmetric(privateKey, data, length, plainLength);
    // The array is as long as the modulus; wipe all of it.
    SecretArray wipe(plain, std::max(static_cast<uint64_t>(EVP_PKEY_get_size(privateKey->pkey)),
                                     plainLength));
    // Copies the key bytes into a new handle, so the plaintext can be wiped as soon as this
    // returns. The unwrapped content may be the 44-byte blob or the bare 32 bytes.
    return importSymmetricKey(plain, plainLength);
}

namespace {

// Error texts of one direction; strings are built only when a call fails.
struct GcmTexts {
    // gcmContext serves both directions and picks one of two constant sets, so callers still see a
    // message that names encryption or decryption.
    const char* init;
    const char* ctxNew;
    const char* ctrl;
};
const GcmTexts kEncryptTexts = {"Error encrypting data, EVP_EncryptInit_ex failed",
                                "Error encrypting data, EVP_CIPHER_CTX_new failed",
                                "Error encrypting data, EVP_CIPHER_CTX_ctrl failed"};
const GcmTexts kDecryptTexts = {"Error decrypting data, EVP_DecryptInit_ex failed",
                                "Error decrypting data, EVP_CIPHER_CTX_new failed",
                                "Error decrypting data, EVP_CIPHER_CTX_ctrl failed"};

// Drops the thread's cached context unless the call that uses it succeeds,
// so a context left half way by a failure is never reused.
class GcmUse {
public:
    explicit GcmUse(GcmContextEntry* entry) : entry_(entry) {}
    ~GcmUse() {
        // Reached with a non-null entry when an exception unwinds or succeeded() was not called.
        // Dropping the context costs one new key setup on the next use.
        if (entry_) gcmContexts.drop(entry_);
    }
    GcmUse(const GcmUse&) = delete;
    GcmUse& operator=(const GcmUse&) = delete;
    EVP_CIPHER_CTX* ctx() const { return entry_->ctx; }
    // Keeps the context cached by making the destructor do nothing. ctx() must not be called
    // afterwards, as it would read through null.
    void succeeded() { entry_ = nullptr; }

private:
    GcmContextEntry* entry_;
};

}  // namespace

// The thread's context for key and direction, set to the IV. A key not (or no
// longer) in this provider's list is refused.
GcmContextEntry* ZCrypto_OpenSSL::gcmContext(ZSymmetricKeyHandle key, const uint8_t* iv,
                                                    uint32_t ivLength, bool encrypt, const char* op) {
    const GcmTexts& texts = encrypt ? kEncryptTexts : kDecryptTexts;
    const int enc = encrypt ? 1 : 0;
    // Filled only on a cache miss. The bytes are copied under the lock because another thread may
    // destroy the key as soon as the lock is released, while the slower cipher setup runs outside
    // it.
    KeyCopy copy;
    GcmContextEntry* entry = nullptr;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> keys(keysmtx);
        // Has to come before the lookup, and under the lock, because it compares the cache with
        // the provider's live handles.
        gcmContexts.prune(symmetricKeys);
        // Checks the address against the list before key->serial is read, so a destroyed handle or
        // one from another provider is refused without being dereferenced.
        if (!key || std::find(symmetricKeys.begin(), symmetricKeys.end(), key) == symmetricKeys.end()) {
            failLogged(op, texts.init);
        }
        serial = key->serial;
        entry = gcmContexts.find(key, serial, encrypt);
        // On a hit the context already contains the key schedule, so the key bytes need not leave
        // the handle.
        if (!entry) std::memcpy(copy.key, key->key, SYMMETRIC_KEY_SIZE);
    }
    if (!entry) {
        entry = gcmContexts.vacant();
        // Guards the new entry: if one of the steps below throws, the partly built context is
        // freed and the entry is free again.
        GcmUse fresh(entry);
        entry->ctx = EVP_CIPHER_CTX_new();
        if (!entry->ctx) failLogged(op, texts.ctxNew);
        // The setup takes two calls. This one fixes cipher and direction without key or IV,
        // because the IV length can be changed only once the cipher is known.
        if (EVP_CipherInit_ex(entry->ctx, aes256gcm(), nullptr, nullptr, nullptr, enc) != 1) {
            failLogged(op, texts.init);
        }
        // Must precede the call that passes the IV, since OpenSSL reads as many bytes from iv as
        // the length set here. Without it a GCM context assumes 12.
        if (!iv || EVP_CIPHER_CTX_ctrl(entry->ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength),
                                       nullptr) != 1) {
            failLogged(op, texts.ctrl);
        }
        if (EVP_CipherInit_ex(entry->ctx, nullptr, nullptr, copy.key, iv, enc) != 1) failLogged(op, texts.init);
        // The identity is recorded only after the key setup succeeded, so find() can match only a
        // context that is ready for use.
        entry->key = key;
        entry->serial = serial;
        entry->encrypt = encrypt;
        entry->ivLength = static_cast<int>(ivLength);
        fresh.succeeded();
        return entry;
    }
    // A cached context is at risk too: a failed IV change would leave it in an unknown state, so
    // it is dropped in that case.
    GcmUse cached(entry);
    // With 12-byte IVs throughout, the control call is skipped; going from 12 to 16 bytes makes it
    // once, and ivLength then remembers 16.
    if (!iv || (static_cast<int>(ivLength) != entry->ivLength &&
                EVP_CIPHER_CTX_ctrl(entry->ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength),
                                    nullptr) != 1)) {
        failLogged(op, texts.ctrl);
    }
    entry->ivLength = static_cast<int>(ivLength);
    // Null cipher and key mean "keep the current ones". Only the IV is replaced, which also starts
    // a new message with fresh counter and tag state.
    if (EVP_CipherInit_ex(entry->ctx, nullptr, nullptr, nullptr, iv, enc) != 1) failLogged(op, texts.init);
    cached.succeeded();
    return entry;
}

uint8_t* ZCrypto_OpenSSL::encryptData(ZSymmetricKeyHandle key, const uint8_t* iv,
                                      uint32_t ivLength, uint8_t* tag, const uint8_t* plaintext,
                                      uint64_t length, uint64_t& outLength) {
    // For length 0 this is still a valid, non-null array that the caller must free. If encryption
    // throws, the array is freed here.
    std::unique_ptr<uint8_t[]> out(new uint8_t[length]);
    outLength = encryptDataInto(key, iv, ivLength, tag, plaintext, length, out.get());
    return out.release();
}

uint64_t ZCrypto_OpenSSL::encryptDataInto(ZSymmetricKeyHandle key, const uint8_t* iv, uint32_t ivLength,
                                          uint8_t* tag, const uint8_t* plaintext, uint64_t length,
                                          uint8_t* out) {
    static const char* const OP = "encryptData";
    ZLOG_TRACE << "Encrypting " << length << " byte(s) using a symmetric key";
    // Takes no flowmtx, so threads can encrypt in parallel; keysmtx is held only for the lookup
    // inside gcmContext. The IV comes from the caller and must not repeat under one key, as GCM
    // loses both secrecy and authenticity if it does.
    GcmUse use(gcmContext(key, iv, ivLength, true, OP));
    EVP_CIPHER_CTX* ctx = use.ctx();
    // A null output would make the update additional data: an empty block
    // still writes to a real (scratch) address.
    uint8_t scratch[1];
    uint8_t* const target = out ? out : scratch;
    int written = 0;
    // OpenSSL takes the length as an int, so one call handles at most INT_MAX bytes. The size and
    // pointer tests stand first and keep EVP_EncryptUpdate from running on arguments it cannot
    // handle.
    if (length > INT_MAX || (length > 0 && (!plaintext || !out)) ||
        EVP_EncryptUpdate(ctx, target, &written, nonNull(plaintext), static_cast<int>(length)) != 1) {
        failLogged(OP, "Error encrypting data, EVP_EncryptUpdate failed");
    }
    uint64_t outLength = static_cast<uint64_t>(written);
    int finalWritten = 0;
    // GCM is a stream mode, so this adds no bytes, but it completes the tag. The tag can be read
    // only after it.
    if (EVP_EncryptFinal_ex(ctx, target + outLength, &finalWritten) != 1) {
        failLogged(OP, "Error encrypting data, EVP_EncryptFinal_ex failed");
    }
    outLength += static_cast<uint64_t>(finalWritten);
    if (!tag || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_SIZE), tag) != 1) {
        failLogged(OP, "Error encrypting data, EVP_CIPHER_CTX_ctrl failed");
    }
    // The context is kept for the next block only after the tag was read, so each failure above
    // removes it from the cache.
    use.succeeded();
    ZLOG_TRACE << "Encrypted " << outLength << " byte(s) using symmetric key";
    return outLength;
}

uint8_t* ZCrypto_OpenSSL::decryptData(ZSymmetricKeyHandle key, const uint8_t* iv,
                                      uint32_t ivLength, const uint8_t* tag,
                                      const uint8_t* ciphertext, uint64_t length,
                                      uint64_t& outLength) {
    static const char* const OP = "decryptData";
    ZLOG_TRACE << "Decrypting " << length << " byte(s) using a symmetric key";
    GcmUse use(gcmContext(key, iv, ivLength, false, OP));
    EVP_CIPHER_CTX* ctx = use.ctx();
    // Unauthenticated plaintext is wiped when the tag check fails.
    SecretArray out(length);
    int written = 0;
    // The plaintext produced here is not verified yet. It stays inside SecretArray until
    // EVP_DecryptFinal_ex has accepted the tag.
    if (length > INT_MAX || (length > 0 && !ciphertext) ||
        EVP_DecryptUpdate(ctx, out.get(), &written, nonNull(ciphertext), static_cast<int>(length)) != 1) {
        failLogged(OP, "Error decrypting data, EVP_DecryptUpdate failed");
    }
    outLength = static_cast<uint64_t>(written);
    // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the caller's const tag is copied instead
    // of casting the const away.
    uint8_t expected[GCM_TAG_SIZE];
    if (tag) std::memcpy(expected, tag, GCM_TAG_SIZE);
    // The expected tag must be set before the final call, which compares it with the computed one.
    if (!tag || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_SIZE),
                                    expected) != 1) {
        failLogged(OP, "Error decrypting data, EVP_CIPHER_CTX_ctrl failed");
    }
    int finalWritten = 0;
    // This is the authentication check: a changed ciphertext, tag or IV, or a wrong key, ends
    // here. The reported length goes back to 0 and the array is wiped during unwinding.
    if (EVP_DecryptFinal_ex(ctx, out.get() + outLength, &finalWritten) != 1) {
        outLength = 0;
        failLogged(OP, "Error decrypting data, EVP_DecryptFinal_ex failed");
    }
    outLength += static_cast<uint64_t>(finalWritten);
    use.succeeded();
    ZLOG_TRACE << "Decrypted " << outLength << " byte(s) using symmetric key";
    return out.release();
}

// ---------------------------------------------------------------------------
// RSA keys

ZAsymmetricKeyHandle ZCrypto_OpenSSL::generateAsymmetricKey() {
    static const char* const OP = "generateAsymmetricKey";
    // The generation touches nothing of the provider's: a pair made ahead
    // on a background thread does not hold up the other flows meanwhile.
    BignumPtr exponent(BN_new());
    int rc = exponent ? BN_set_word(exponent.get(), RSA_EXPONENT) : 0;
    if (rc != 1) {
        // rc serves as the fallback code in the log line when OpenSSL left no entry in its queue.
        failLogged(OP, "Error generating key pair, BN_set_word failed", static_cast<unsigned long>(rc));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* generated = nullptr;
    // Each step runs only if the one before returned 1, so rc keeps the result of the first
    // failure for the log.
    rc = ctx ? EVP_PKEY_keygen_init(ctx.get()) : 0;
    if (rc == 1) rc = EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), RSA_BITS);
    if (rc == 1) rc = EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get());
    if (rc == 1) rc = EVP_PKEY_generate(ctx.get(), &generated);
    // Takes ownership before rc is examined, so a key is freed on the error path as well.
    PkeyPtr pkey(generated);
    if (rc != 1 || !pkey) {
        failLogged(OP, "Error generating key pair, RSA_generate_key_ex failed",
                   static_cast<unsigned long>(rc));
    }
    ZLOG_TRACE << "Asymmetric key handle generated";
    // The handle is allocated while pkey still owns the key. If this allocation throws, the key is
    // freed; the release on the next line cannot throw.
    AsymmetricKeyPtr key(new ZAsymmetricKey{nullptr});
    key->pkey = pkey.release();
    // The locks start here, after the slow part, and cover just the insertion into the list.
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    std::lock_guard<std::mutex> keys(keysmtx);
    asymmetricKeys.push_back(key.get());
    logKeyCounts();
    return key.release();
}

void ZCrypto_OpenSSL::destroyAsymmetricKey(ZAsymmetricKeyHandle key) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    std::lock_guard<std::mutex> keys(keysmtx);
    // Drops the handle's reference only if this provider issued it and it has not been destroyed
    // before.
    if (key && removeAll(asymmetricKeys, key) > 0) AsymmetricKeyDelete()(key);
    logKeyCounts();
}

uint8_t* ZCrypto_OpenSSL::exportAsymmetricPlatformBound(ZAsymmetricKeyHandle key,
                                                        uint64_t& outLength) {
    static const char* const OP = "exportAsymmetricPlatformBound";
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    outLength = 0;
    ZLOG_TRACE << "Exporting platform bound asymmetric key handle";
    // The private text goes into a BIO whose buffer comes from OpenSSL's secure heap where one is
    // set up; the public text needs only an ordinary one.
    BioPtr privateBio(BIO_new(BIO_s_secmem()));
    BioPtr publicBio(BIO_new(BIO_s_mem()));
    if (!privateBio || !publicBio) {
        failLogged(OP, "Error exporting asymmetric platform bound key, BIO_new failed");
    }
    // Needs the private half, so a handle made by importPublicKey fails at this step. The null
    // test comes first, which lets the later steps use key freely.
    if (!key || !writePkcs1Pem(key->pkey, OSSL_KEYMGMT_SELECT_KEYPAIR, privateBio.get())) {
        failLogged(OP, "Error exporting asymmetric platform bound key, PEM_write_bio_RSAPrivateKey failed");
    }
    if (!writePkcs1Pem(key->pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, publicBio.get())) {
        failLogged(OP, "Error exporting asymmetric platform bound key, PEM_write_bio_RSAPublicKey failed");
    }
    const size_t s = BIO_ctrl_pending(privateBio.get());
    const size_t t = BIO_ctrl_pending(publicBio.get());
    // Two extra bytes for the terminators. With s = 1700 and t = 430 the NULs stand at offsets
    // 1700 and 2131, and the blob has 2132 bytes. It is wiped if a read fails.
    SecretArray blob(s + t + 2);
    if (s > INT_MAX || t > INT_MAX || BIO_read(privateBio.get(), blob.get(), static_cast<int>(s)) < 0 ||
        BIO_read(publicBio.get(), blob.get() + s + 1, static_cast<int>(t)) < 0) {
        failLogged(OP, "Error exporting asymmetric platform bound key, BIO_read failed");
    }
    blob.get()[s] = 0;
    blob.get()[s + 1 + t] = 0;
    ZLOG_TRACE << "Platform bound asymmetric key blob has been exported";
    outLength = s + t + 2;
    return blob.release();
}

ZAsymmetricKeyHandle ZCrypto_OpenSSL::importAsymmetricPlatformBound(const uint8_t* data,
                                                                    uint64_t length) {
    static const char* const OP = "importAsymmetricPlatformBound";
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    if (!data || length == 0) fail("Attempt to import asymmetric key using empty data");
    ZLOG_TRACE << "Importing asymmetric key blob, size=" << length << " byte(s)";
    // Everything from the first NUL on is ignored; without a NUL the whole input counts as text.
    // In a blob made by exportAsymmetricPlatformBound this keeps the private PEM and skips the
    // public one.
    const void* nul = std::memchr(data, 0, length);
    const uint64_t textLength = nul ? static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - data) : length;
    // BIO_write takes an int length, so longer text is refused before it is cast.
    if (textLength > INT_MAX) {
        failLogged(OP, "Error importing asymmetric platform bound key, BIO_new failed");
    }
    PrivateKeyCache& parsed = PrivateKeyCache::process();
    // Keyed by the PEM text alone. On a hit the parsing below is skipped; the pointer goes into
    // PkeyPtr, so find() has to return a reference that this method may free.
    PkeyPtr pkey(parsed.find(data, textLength));
    if (!pkey) {
        BioPtr bio(BIO_new(BIO_s_secmem()));
        if (!bio || BIO_write(bio.get(), data, static_cast<int>(textLength)) != static_cast<int>(textLength)) {
            failLogged(OP, "Error importing asymmetric platform bound key, BIO_new failed");
        }
        pkey.reset(readRsaPrivateKey(bio.get()));
        // Releases the copy of the private PEM as soon as it is parsed, before the result is even
        // checked.
        bio.reset();
        if (!pkey) {
            failLogged(OP, "Error importing asymmetric platform bound key, no RSA private key found");
        }
        // Only a successfully parsed key is kept. The pointer is lent: this method keeps its own
        // reference and passes it to the new handle below.
        parsed.keep(data, textLength, pkey.get());
    }
    AsymmetricKeyPtr key(new ZAsymmetricKey{nullptr});
    key->pkey = pkey.release();
    std::lock_guard<std::mutex> keys(keysmtx);
    asymmetricKeys.push_back(key.get());
    logKeyCounts();
    return key.release();
}

uint8_t* ZCrypto_OpenSSL::exportPublicKey(ZAsymmetricKeyHandle key, uint64_t& outLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The output pointers start as null, which makes OpenSSL allocate each number; they then
    // belong to this method. With a null key neither call runs.
    const bool ok = key && EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    // Both numbers are wrapped before ok is tested, so a modulus read before the exponent failed
    // is freed too.
    BignumPtr modulus(n);
    BignumPtr exponent(e);
    if (!ok) fail("Error exporting public key, no RSA public key");
    // BN_num_bytes counts without leading zeros. Exponent 65537 is 01 00 01, so 3 bytes, a
    // 2048-bit modulus has 256, and the blob has 24 + 3 + 256 = 283.
    const uint64_t m = static_cast<uint64_t>(BN_num_bytes(modulus.get()));
    const uint64_t x = static_cast<uint64_t>(BN_num_bytes(exponent.get()));
    outLength = PUBLIC_KEY_BLOB_HEADER_SIZE + m + x;
    ZLOG_TRACE << "Exporting public key, header size=" << PUBLIC_KEY_BLOB_HEADER_SIZE
               << " bytes, modulus size=" << m << " bytes, exponent size=" << x
               << ", total=" << outLength << " bytes";
    uint8_t* blob = new uint8_t[outLength];
    std::memcpy(blob, PUBLIC_BLOB_MAGIC, 4);
    putLE32(blob + 4, static_cast<uint32_t>(RSA_BITS));
    putLE32(blob + 8, static_cast<uint32_t>(x));
    putLE32(blob + 12, static_cast<uint32_t>(m));
    putLE32(blob + 16, 0);
    putLE32(blob + 20, 0);
    // The exponent comes first although the key's numbers are usually named the other way round;
    // importPublicKey reads them in this order.
    BN_bn2bin(exponent.get(), blob + PUBLIC_KEY_BLOB_HEADER_SIZE);
    BN_bn2bin(modulus.get(), blob + PUBLIC_KEY_BLOB_HEADER_SIZE + x);
    ZLOG_TRACE << "Public key blob has been exported";
    return blob;
}

ZAsymmetricKeyHandle ZCrypto_OpenSSL::importPublicKeyEncoded(const std::string& base64) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    const auto bytes = base64Decode(base64);
    // The decoded bytes only need to live until this returns, because the numbers are copied out
    // of the blob. The nested lock on flowmtx is allowed by its type.
    return importPublicKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

ZAsymmetricKeyHandle ZCrypto_OpenSSL::importPublicKey(const uint8_t* data, uint64_t length) {
    static const char* const SIZE_WRONG = "Error importing public key, data size is not correct";
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    ZLOG_TRACE << "Importing public key blob, size=" << length << " byte(s)";
    // Guarantees that the two length words at offsets 8 and 12 lie inside the data before they are
    // read.
    if (!data || length < PUBLIC_KEY_BLOB_HEADER_SIZE) fail(SIZE_WRONG);
    const uint64_t x = getLE32(data + 8);
    const uint64_t m = getLE32(data + 12);
    ZLOG_TRACE << "Importing public key, header size=" << PUBLIC_KEY_BLOB_HEADER_SIZE
               << " bytes, modulus size=" << m << " bytes, exponent size=" << x
               << ", total=" << (PUBLIC_KEY_BLOB_HEADER_SIZE + x + m) << " bytes";
    // Both sizes come from the input. Each is at most 32 bits wide and is added as a 64-bit value,
    // so the sum cannot wrap around. Requiring equality rules out both reads past the end and
    // trailing bytes.
    if (length != PUBLIC_KEY_BLOB_HEADER_SIZE + x + m) fail(SIZE_WRONG);
    // BN_bin2bn takes an int length, while a header word can be larger.
    if (x > INT_MAX || m > INT_MAX) fail("Error importing public key, key could not be built");
    BignumPtr exponent(BN_bin2bn(data + PUBLIC_KEY_BLOB_HEADER_SIZE, static_cast<int>(x), nullptr));
    BignumPtr modulus(BN_bin2bn(data + PUBLIC_KEY_BLOB_HEADER_SIZE + x, static_cast<int>(m), nullptr));
    if (!exponent || !modulus) fail("Error importing public key, key could not be built");
    // A peer must not be able to make the agent "encrypt" with e=1 or a toy
    // modulus.
    if (!BN_is_odd(exponent.get()) || BN_num_bits(exponent.get()) < 2 ||
        BN_num_bits(modulus.get()) < RSA_BITS) {
        fail("Error importing public key, weak exponent or modulus");
    }
    // OpenSSL 3 builds a key from a parameter list. The builder refers to the two numbers until
    // OSSL_PARAM_BLD_to_param copies them, so they must stay alive up to there.
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    ParamPtr params;
    if (builder && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1) {
        params.reset(OSSL_PARAM_BLD_to_param(builder.get()));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* built = nullptr;
    // EVP_PKEY_PUBLIC_KEY makes a handle that can encrypt and verify, but not decrypt or sign.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &built, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        EVP_PKEY_free(built);
        fail("Error importing public key, key could not be built");
    }
    PkeyPtr pkey(built);
    ZLOG_TRACE << "Public key blob has been imported";
    AsymmetricKeyPtr key(new ZAsymmetricKey{nullptr});
    key->pkey = pkey.release();
    std::lock_guard<std::mutex> keys(keysmtx);
    asymmetricKeys.push_back(key.get());
    logKeyCounts();
    return key.release();
}

// RSA-OAEP in one direction; the output array is wiped when it is not
// handed out, since on decryption it holds plaintext.
uint8_t* ZCrypto_OpenSSL::rsaOaep(ZAsymmetricKeyHandle key, const uint8_t* data, uint64_t length,
                                  uint64_t& outLength, bool encrypt, const char* op,
                                  const char* failed) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    outLength = 0;
    if (!key) failLogged(op, failed);
    // The modulus length in bytes, 256 for a 2048-bit key. It bounds the output in both
    // directions.
    const int size = EVP_PKEY_get_size(key->pkey);
    if (encrypt) ZLOG_TRACE << "RSA_size returns size=" << size;
    if (size <= 0) failLogged(op, failed);
    SecretArray out(static_cast<uint64_t>(size));
    PkeyCtxPtr ctx(rsaContext(key->pkey));
    // Goes in as the capacity of out and comes back as the number of bytes written. Unwrapping a
    // 44-byte blob changes it from 256 to 44, while the array stays 256 bytes long.
    size_t written = static_cast<size_t>(size);
    // The conditions run left to right, and the init call must precede setOaep. OAEP with SHA-1
    // takes 2 * 20 + 2 bytes, so a 256-byte modulus carries at most 214 bytes of input; longer
    // data fails in EVP_PKEY_encrypt.
    const bool ok =
        ctx && (length == 0 || data) &&
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
        setOaep(ctx.get()) &&
        (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.get(), &written, nonNull(data), length)
                 : EVP_PKEY_decrypt(ctx.get(), out.get(), &written, nonNull(data), length)) == 1;
    if (!ok) failLogged(op, failed);
    // Set only on success; on failure the caller's length stays at the 0 written at the start.
    outLength = written;
    return out.release();
}

uint8_t* ZCrypto_OpenSSL::encryptDataAsymmetric(ZAsymmetricKeyHandle key, const uint8_t* data,
                                                uint64_t length, uint64_t& outLength) {
    ZLOG_TRACE << "Encrypting data, size=" << length << " byte(s), using public key";
    uint8_t* out = rsaOaep(key, data, length, outLength, true, "encryptDataAsymmetric",
                           "Error encrypting data using public key, RSA_public_encrypt failed");
    ZLOG_TRACE << "Encrypted key blob complete, size=" << outLength;
    return out;
}

uint8_t* ZCrypto_OpenSSL::decryptDataAsymmetric(ZAsymmetricKeyHandle key, const uint8_t* data,
                                                uint64_t length, uint64_t& outLength) {
    ZLOG_TRACE << "Decrypting data, size=" << length << " byte(s), using private key";
    uint8_t* out = rsaOaep(key, data, length, outLength, false, "decryptDataAsymmetric",
                           "Error decrypting data using privatge key, RSA_private_decrypt failed");
    ZLOG_TRACE << "Decrypted key blob complete, size=" << outLength;
    return out;
}

uint8_t* ZCrypto_OpenSSL::signHash(ZAsymmetricKeyHandle key, const uint8_t* digest,
                                   uint64_t digestLength, uint64_t& outLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    if (!digest || digestLength == 0) fail("Attempt to sign empty data");
    ZLOG_TRACE << "Signing hash data, hash data size=" << digestLength;
    // The DigestInfo is built by hand because no digest is set on the context below. OpenSSL then
    // pads the given bytes as they are, which is what allows a digest of any length.
    const std::vector<uint8_t> digestInfo = sha256DigestInfo(digest, digestLength);
    if (!key || digestInfo.empty()) fail("RSA_sign failed");
    const int size = EVP_PKEY_get_size(key->pkey);
    if (size <= 0) fail("RSA_sign failed");
    std::unique_ptr<uint8_t[]> signature(new uint8_t[static_cast<size_t>(size)]);
    // In: capacity of the buffer; out: length of the signature, which for RSA equals the modulus
    // length.
    size_t written = static_cast<size_t>(size);
    PkeyCtxPtr ctx(rsaContext(key->pkey));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.get(), &written, digestInfo.data(), digestInfo.size()) != 1) {
        fail("RSA_sign failed");
    }
    // Copies into an array of exactly the written length; the working buffer is freed by its own
    // pointer.
    uint8_t* out = new uint8_t[written];
    std::memcpy(out, signature.get(), written);
    outLength = written;
    ZLOG_TRACE << "Finalized hash signature, size=" << outLength;
    return out;
}

void ZCrypto_OpenSSL::verifySignature(ZAsymmetricKeyHandle key, const uint8_t* digest,
                                      uint64_t digestLength, const uint8_t* signature,
                                      uint64_t signatureLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    if (!digest || digestLength == 0) fail("Attempt to verify signature of empty data");
    if (!signature || signatureLength == 0) fail("Attempt to verify data with empty signature");
    ZLOG_TRACE << "Verifying signature, data size=" << digestLength
               << ", signature size=" << signatureLength;
    const std::vector<uint8_t> digestInfo = sha256DigestInfo(digest, digestLength);
    // A null key gives an empty context, which the next test rejects together with the other setup
    // failures.
    PkeyCtxPtr ctx(key ? rsaContext(key->pkey) : PkeyCtxPtr());
    // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value for some
    // errors. Comparing with 1 treats both of the latter as a failed verification; a plain truth
    // test would accept the negative ones.
    if (digestInfo.empty() || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify(ctx.get(), signature, signatureLength, digestInfo.data(),
                        digestInfo.size()) != 1) {
        fail("RSA_verify failed");
    }
    ZLOG_TRACE << "Signature verified OK";
}

// ---------------------------------------------------------------------------
// Hash keys

ZHashKeyHandle ZCrypto_OpenSSL::generateHashKey(const uint8_t* key, uint32_t keyLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    ZLOG_TRACE << "Generating hash key";
    // Owns the handle before the context exists, so a failed setup frees whatever was created.
    HashKeyPtr hash(new ZHashKey{nullptr});
    hash->ctx = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
    // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
    // The size 0 below tells it to measure the string itself.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is allowed and passes a real address with length 0, since EVP_MAC_init reads a
    // null key pointer as "no key given". A null pointer with a nonzero length is refused.
    if (!hash->ctx || (keyLength > 0 && !key) ||
        EVP_MAC_init(hash->ctx, nonNull(key), keyLength, params) != 1) {
        failLogged("generateHashKey", "Error generating hash key, context initializaton failed");
    }
    ZLOG_TRACE << "Hash key generated";
    std::lock_guard<std::mutex> keys(keysmtx);
    hashKeys.push_back(hash.get());
    logKeyCounts();
    return hash.release();
}

void ZCrypto_OpenSSL::destroyHashKey(ZHashKeyHandle key) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    std::lock_guard<std::mutex> keys(keysmtx);
    if (key && removeAll(hashKeys, key) > 0) HashKeyDelete()(key);
    logKeyCounts();
}

void ZCrypto_OpenSSL::hashData(ZHashKeyHandle key, const uint8_t* data, uint64_t length) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    if (!data || length == 0) fail("Attempt to hash empty data");
    ZLOG_TRACE << "Hashing data";
    // Adds to the running value, so hashing "ab" and then "c" gives the same result as hashing
    // "abc" once. Empty pieces were already refused above.
    if (!key || EVP_MAC_update(key->ctx, data, length) != 1) {
        failLogged("hashData", "Error hashing data");
    }
}

uint8_t* ZCrypto_OpenSSL::finishHash(ZHashKeyHandle key, uint64_t& outLength) {
    std::lock_guard<std::recursive_mutex> flow(flowmtx);
    ZLOG_TRACE << "Finalizing hash data";
    std::unique_ptr<uint8_t[]> out(new uint8_t[HMAC_SIZE]);
    size_t written = 0;
    // Writes the 32-byte value and ends the computation. The handle stays listed and still has to
    // be given back through destroyHashKey.
    if (!key || EVP_MAC_final(key->ctx, out.get(), &written, HMAC_SIZE) != 1) {
        failLogged("finishHash", "Error finishing hash");
    }
    outLength = written;
    ZLOG_TRACE << "Finalized hash data, size=" << outLength;
    return out.release();
}

// ---------------------------------------------------------------------------
// Helpers outside the provider interface

std::string ZCrypto_OpenSSL::getPublicKeyPEM(const uint8_t* blob, uint64_t length) {
    // A temporary provider owns the imported key, so its destructor frees the handle on return as
    // well as on each exception below. It needs no explicit destroy call.
    std::unique_ptr<ZCrypto> provider(ZCrypto::createProvider(false, "OpenSSL"));
    ZAsymmetricKeyHandle key = provider->importPublicKey(blob, length);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("Error generating public key PEM, BIO_new failed");
    // Writes the general "PUBLIC KEY" form, which names the algorithm, unlike the PKCS #1 "RSA
    // PUBLIC KEY" part of a key pair blob.
    if (PEM_write_bio_PUBKEY(bio.get(), key->pkey) != 1) {
        fail("Error generating public key PEM, PEM_write_bio_RSAPublicKey failed");
    }
    const size_t pending = BIO_ctrl_pending(bio.get());
    // Sized to the pending text up front, so the read fills the string in place. It carries no
    // terminating NUL in its length.
    std::string pem(pending, '\0');
    if (pending > INT_MAX ||
        (pending > 0 && BIO_read(bio.get(), &pem[0], static_cast<int>(pending)) < 0)) {
        fail("Error generating public key PEM, BIO_read failed");
    }
    ZLOG_TRACE << "Public key PEM has been generated";
    return pem;
}

EVP_PKEY* ZCrypto_OpenSSL::readPrivateKeyFile(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        // An unreadable file gives null instead of an exception, so the queue is emptied here;
        // otherwise its entry would turn up in the log line of a later, unrelated failure.
        ERR_clear_error();
        ZLOG_WARNING << "Unable to open file: " << path;
        return nullptr;
    }
    // Gives the caller a key to release with EVP_PKEY_free, or null when the file holds no
    // readable RSA private key. The key is not listed in any provider.
    EVP_PKEY* pkey = readRsaPrivateKey(bio.get());
    // Decoding may queue errors, and no failLogged call follows that would clear them.
    ERR_clear_error();
    ZLOG_TRACE << "RSA private key read from " << path;
    return pkey;
}

}  // namespace tov_shared
