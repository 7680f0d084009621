/*
 * Fetches a transfer's symmetric key from the PKI server and runs the transfer's blocks through
 * the crypto provider with it. CmdGetKey takes a fresh request pair, sends the signed get_key text
 * through send() and unwraps the reply with that pair; on a 401 it calls authorize(), which
 * registers the device's secrets, and then calls itself once more. Those secrets are static,
 * loaded or made on first use by initHMACLocked() under keymtx. The request pairs come from one
 * pool per provider, opened by initialize() and closed by shutdown(). send() signs and so locks
 * keymtx itself: its callers must not hold that mutex.
 */
#include "data/PKIHandler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/Base64.h"
#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/Json.h"
#include "common/JsonWriter.h"
#include "common/RandomStrings.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "crypto/KeyPairPool.h"
#include "config/DataHandler.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

// Null until createProviders() succeeds for it; getCrypto() picks this one for handlers whose
// enclave flag is false.
ZCrypto* PKIHandler::cryptoMS = nullptr;
ZCrypto* PKIHandler::cryptoIntel = nullptr;
// Null means not loaded yet or dropped by resetKeyLocked(); the next initHMACLocked() then loads
// or makes a pair again.
ZAsymmetricKeyHandle PKIHandler::akey = nullptr;
ZCrypto* PKIHandler::akeyProvider = nullptr;
// Base64 of the exported device pair, in the form the settings keep. It can be newer than the
// stored text until authorize() writes it.
std::string PKIHandler::signPBBlob;
// Base64 of the public half of akey, sent to the server when the device registers.
std::string PKIHandler::signBlob;
// Null until first use. Once set it is neither freed nor replaced, and resetKey() leaves it alone.
uint8_t* PKIHandler::hashHMACSymKeyData = nullptr;
uint64_t PKIHandler::hashHMACSymKeySize = 0;
std::string PKIHandler::hashHMACBlob;
std::mutex PKIHandler::keymtx;
std::mutex PKIHandler::cryptomtx;

namespace {

// Protocol words of the PKI server.
const char* const CMD_GET_KEY = "get_key";
const char* const CMD_AUTHORIZE = "authorize";
const char* const IDENT = "SERVER";
const char* const PROVIDER_NAME = "Default";
// The security flags are separate bits, tested one by one: 0x06 requires both attestation and
// client protection, 0x04 client protection alone.
constexpr int32_t SECURITY_ATTESTATION = 0x02;
constexpr int32_t SECURITY_CLIENT_PROTECTION = 0x04;
// 96 bits, the IV length that GCM uses directly instead of hashing it first.
constexpr uint32_t IV_SIZE = 12;
constexpr int32_t STATUS_UNAUTHORIZED = 401;

// The failure CmdGetKey reports: the spooler maps it, the log has the cause.
struct PKIFailure : std::exception {};

// The byte arrays a provider returns belong to the caller and come from new[], so they must go
// back through delete[].
struct ArrayDelete {
    void operator()(uint8_t* bytes) const { delete[] bytes; }
};
using ProviderBytes = std::unique_ptr<uint8_t[], ArrayDelete>;

std::string base64Of(const uint8_t* bytes, uint64_t length) {
    std::string out;
    base64Encode(bytes, length, out, true);
    return out;
}

// A JSON string literal at out as the tree printer writes a string node:
// the value up to its first NUL, escaped, so that quotes and control
// characters cannot end it. Returns the end.
char* literalInto(char* out, const std::string& value) {
    *out++ = '"';
    out = Json::escapeInto(out, value.c_str(), std::strlen(value.c_str()));
    *out++ = '"';
    return out;
}

// Members in order, the first after "{", every further one after " ,". One
// buffer for the whole text: a printed tree per literal would reserve a
// printer's buffer for each.
std::string signedText(const std::vector<std::pair<std::string, std::string>>& members) {
    // An upper bound, since literalInto() writes without checking for room: 2 for the braces, then
    // per member its characters at their longest escape plus 7 for four quotes, one colon and the
    // two separator characters. A change to the punctuation below must change these numbers too.
    size_t most = 2;
    for (const auto& member : members) most += (member.first.size() + member.second.size()) * Json::kEscapedMax + 7;
    std::string out(most, '\0');
    char* const start = &out[0];
    char* at = start;
    *at++ = '{';
    // Two members a=1 and b=2 give {"a":"1" ,"b":"2"}. The signature covers exactly these bytes,
    // so even the space before the comma matters.
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) {
            *at++ = ' ';
            *at++ = ',';
        }
        at = literalInto(at, members[i].first);
        *at++ = ':';
        at = literalInto(at, members[i].second);
    }
    *at++ = '}';
    // Cuts the unused tail; otherwise its NUL bytes would be signed and sent along with the text.
    out.resize(static_cast<size_t>(at - start));
    return out;
}

// text with every occurrence of secret written as eight "x".
std::string masked(std::string text, const std::string& secret) {
    // An empty secret matches at every position, so the loop below would keep inserting masks
    // without end.
    if (secret.empty()) return text;
    // The search resumes behind the eight characters just written, so a secret made of "x" cannot
    // match its own mask. With the secret "ab", "1ab2" becomes "1xxxxxxxx2".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8))
        text.replace(at, secret.size(), "xxxxxxxx");
    return text;
}

const char* requiredOrNone(bool set) { return set ? "required" : "none"; }

// The pools of request key pairs, one per provider, shared by every handler
// of the process. Made after OpenSSL's first use, so that at exit their
// threads are joined before OpenSSL's own exit handler runs. A handler holds
// its pool by shared_ptr while it takes, so shutdown never frees a pool in use.
class RequestKeyPools {
public:
    RequestKeyPools() { OPENSSL_init_crypto(0, nullptr); }
    ~RequestKeyPools() { close(); }

    // The pool of provider (made on first use), or null once closed.
    std::shared_ptr<KeyPairPool> forProvider(ZCrypto& provider, bool enclave) {
        // The lock covers both the test and the making, so two handlers arriving together share
        // one pool and close() cannot miss a pool made at that moment.
        std::lock_guard<std::mutex> lock(mtx);
        if (closed) return nullptr;
        std::shared_ptr<KeyPairPool>& pool = enclave ? intel : ms;
        if (!pool) pool = std::make_shared<KeyPairPool>(provider, maker);
        return pool;
    }
    // Waits up to limit for every pool made so far to have its pair.
    bool waitReady(std::chrono::milliseconds limit) {
        // The pools are copied out and waited for without the lock; holding it would block
        // handlers that need a pool, and close(), for up to the whole limit.
        std::shared_ptr<KeyPairPool> pools[2];
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (closed) return false;
            pools[0] = ms;
            pools[1] = intel;
        }
        // One deadline serves both pools. With a limit of 1000 ms, a first pool that takes 300 ms
        // leaves 700 ms for the second; a used-up limit is raised to 0, so the second is still
        // asked once.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (const auto& pool : pools) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (pool && !pool->waitReady(std::max(left, std::chrono::milliseconds(0)))) return false;
        }
        return true;
    }
    // From now on pools are made; those not made yet make their pairs with
    // maker (a fresh pair of the provider's when empty).
    void open(KeyPairPool::Maker with) {
        std::lock_guard<std::mutex> lock(mtx);
        closed = false;
        maker = std::move(with);
    }
    // A pair made on the caller's thread, once the pools are closed.
    ZAsymmetricKeyHandle makeHere(ZCrypto& provider) {
        // The maker is copied under the lock and run outside it, because generating a key pair can
        // take long and would hold up the other handlers.
        KeyPairPool::Maker with;
        {
            std::lock_guard<std::mutex> lock(mtx);
            with = maker;
        }
        return with ? with(provider) : provider.generateAsymmetricKey();
    }
    // Stops and joins every pool's thread; no pool is made until open().
    void close() {
        // The pools are moved out under the lock and stopped outside it, so joining their threads
        // does not block forProvider(). A second close(), such as the destructor's after
        // shutdown(), finds null pointers and does nothing.
        std::shared_ptr<KeyPairPool> stopping[2];
        {
            std::lock_guard<std::mutex> lock(mtx);
            closed = true;
            stopping[0] = std::move(ms);
            stopping[1] = std::move(intel);
        }
        for (const auto& pool : stopping)
            if (pool) pool->stop();
    }

private:
    std::mutex mtx;  // guards the members below
    // Starts open, so a handler used before initialize() still gets a pool, with the provider's
    // own key generation.
    bool closed = false;
    KeyPairPool::Maker maker;
    std::shared_ptr<KeyPairPool> ms;
    std::shared_ptr<KeyPairPool> intel;
};

RequestKeyPools& requestKeyPools() {
    // Built on the first call, which C++ performs once even when several threads arrive together.
    static RequestKeyPools pools;
    return pools;
}

// A fresh pair for one request: the pool's ready one, else made here. The
// pool is held first (once per handler), so the take does not start the
// next pair beside the transfer.
ZAsymmetricKeyHandle freshRequestKey(ZCrypto& provider, bool enclave, std::shared_ptr<KeyPairPool>& held) {
    const std::shared_ptr<KeyPairPool> pool = requestKeyPools().forProvider(provider, enclave);
    // After shutdown there is no pool, and the request pays for its key generation on its own
    // thread.
    if (!pool) return requestKeyPools().makeHere(provider);
    // A repeated request of the same handler finds its pool already held and does not hold it
    // twice, which matches the single release in ~PKIHandler(). The pool differs when the pools
    // were closed and opened again in between; the old one is then released here.
    if (held != pool) {
        pool->hold();
        if (held) held->release();
        held = pool;
    }
    return pool->take();
}

// The per-request key pair, used for one request and destroyed on every
// exit path.
class RequestKeyPair {
public:
    RequestKeyPair(ZCrypto& provider, bool enclave, std::shared_ptr<KeyPairPool>& held)
        : provider(provider), key(freshRequestKey(provider, enclave, held)) {}
    ~RequestKeyPair() { release(); }
    RequestKeyPair(const RequestKeyPair&) = delete;
    RequestKeyPair& operator=(const RequestKeyPair&) = delete;
    ZAsymmetricKeyHandle get() const { return key; }
    // Can be called more than once: key is null after the first call, so an early release followed
    // by the destructor destroys the pair once.
    void release() {
        if (!key) return;
        // Runs from the destructor, possibly while another exception is on its way, and a second
        // one leaving it would end the process. A failed release is therefore only logged.
        try {
            provider.destroyAsymmetricKey(key);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "PKI key pair release failed: " << e.what();
        }
        key = nullptr;
    }

private:
    ZCrypto& provider;
    // Declared after provider, so the reference is already bound when the key is made.
    ZAsymmetricKeyHandle key;
};

}  // namespace

// The order matters: the providers must exist before a pool can be made for one, and open() must
// set the maker before the first pool copies it. The enclave provider's pool waits for its first
// use.
void PKIHandler::initialize(KeyPairPool::Maker maker) {
    createProviders();
    requestKeyPools().open(std::move(maker));
    // The first encrypted transfer finds its pair made.
    if (cryptoMS) requestKeyPools().forProvider(*cryptoMS, false);
}

void PKIHandler::shutdown() { requestKeyPools().close(); }

// With no pool made yet this returns true at once; after shutdown() it returns false.
bool PKIHandler::awaitRequestKeys(std::chrono::milliseconds limit) { return requestKeyPools().waitReady(limit); }

void PKIHandler::createProviders() {
    // Each handler's constructor comes through here, so the mutex keeps two of them from creating
    // the same provider twice. A provider that could not be made stays null and is tried again by
    // the next handler.
    std::lock_guard<std::mutex> lock(cryptomtx);
    if (!cryptoIntel) cryptoIntel = ZCrypto::createProvider(true, PROVIDER_NAME);
    if (!cryptoMS) cryptoMS = ZCrypto::createProvider(false, PROVIDER_NAME);
}

PKIHandler::PKIHandler(User* owner, bool enclave, Exchange exchange)
    : owner(owner), enclave(enclave), exchange(std::move(exchange)) {
    createProviders();
}

PKIHandler::~PKIHandler() {
    if (heldPool) heldPool->release();
}

ZCrypto* PKIHandler::getCrypto() const {
    // The provider pointers may be null after createProviders(), so the failure shows here, at
    // first use, and not in the constructor.
    ZCrypto* const provider = enclave ? cryptoIntel : cryptoMS;
    if (!provider) throw sgx_exception("No crypto provider available");
    return provider;
}

// Each provider kind has its own settings entry for the HMAC key, and the same holds for the key
// pair below. Loading and storing must choose by the same flag.
std::string PKIHandler::hmacSetting() const {
    CfgSettings* s = DataHandler::getSettings();
    return enclave ? s->getHmac() : s->getHmacMS();
}

void PKIHandler::storeHmacSetting(const std::string& text) const {
    CfgSettings* s = DataHandler::getSettings();
    if (enclave)
        s->setHmac(text);
    else
        s->setHmacMS(text);
}

std::string PKIHandler::keyPairSetting() const {
    CfgSettings* s = DataHandler::getSettings();
    return enclave ? s->getAuthPBK() : s->getAuthPBKMS();
}

void PKIHandler::storeKeyPairSetting(const std::string& text) const {
    CfgSettings* s = DataHandler::getSettings();
    if (enclave)
        s->setAuthPBK(text);
    else
        s->setAuthPBKMS(text);
}

std::string PKIHandler::exportPublicKeyBlob(ZAsymmetricKeyHandle keyPair) {
    uint64_t length = 0;
    ProviderBytes blob(getCrypto()->exportPublicKey(keyPair, length));
    return base64Of(blob.get(), length);
}

std::string PKIHandler::exportKeyPair(ZAsymmetricKeyHandle keyPair) {
    uint64_t length = 0;
    uint8_t* const raw = getCrypto()->exportAsymmetricPlatformBound(keyPair, length);
    std::string text = base64Of(raw, length);
    // The array holds the private key, so it is overwritten before its memory is given back.
    OPENSSL_cleanse(raw, length);
    delete[] raw;
    return text;
}

ZAsymmetricKeyHandle PKIHandler::initHMAC() {
    std::lock_guard<std::mutex> lock(keymtx);
    return initHMACLocked();
}

// Works in two independent steps, the HMAC key and then the key pair, because resetKeyLocked()
// drops only the pair. Each step prefers the stored value and makes a new one when there is none
// to use.
ZAsymmetricKeyHandle PKIHandler::initHMACLocked() {
    if (!hashHMACSymKeyData) {
        hashHMACBlob = hmacSetting();
        // A setting that is empty or decodes to no bytes leaves the pointer null, so the next
        // block makes a new key.
        if (!hashHMACBlob.empty()) {
            std::string decoded = base64Decode(hashHMACBlob);
            if (!decoded.empty()) {
                hashHMACSymKeySize = decoded.size();
                hashHMACSymKeyData = new uint8_t[decoded.size()];
                std::copy(decoded.begin(), decoded.end(), hashHMACSymKeyData);
            }
            OPENSSL_cleanse(&decoded[0], decoded.size());
        }
    }
    if (!hashHMACSymKeyData) {
        // The bytes stay in a local owner until they are random. If that fails, the static pointer
        // is still null and a later call tries again.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[ZCrypto::HMAC_SIZE]);
        if (randomBytes(bytes.get(), ZCrypto::HMAC_SIZE) != 1)
            throw sgx_exception("No random bytes for the HMAC key");
        hashHMACSymKeySize = ZCrypto::HMAC_SIZE;
        hashHMACSymKeyData = bytes.release();
        hashHMACBlob = base64Of(hashHMACSymKeyData, hashHMACSymKeySize);
        // Written to the settings at once, unlike a new key pair, which waits for authorize().
        storeHmacSetting(hashHMACBlob);
        ZLOG_INFO << "HMAC: size=" << hashHMACSymKeySize << ", blob size=" << hashHMACBlob.size();
    }
    if (!akey) {
        ZCrypto* const provider = getCrypto();
        const std::string stored = keyPairSetting();
        if (!stored.empty()) {
            try {
                std::string decoded = base64Decode(stored);
                akey = provider->importAsymmetricPlatformBound(
                    reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
                OPENSSL_cleanse(&decoded[0], decoded.size());
                // The stored text is kept as it was read, so authorize() writes the same pair back
                // without exporting it again.
                signPBBlob = stored;
            } catch (const std::exception&) {
                // Replaced by a new pair, which the next authorize stores.
                akey = nullptr;
            }
        }
        if (!akey) {
            akey = provider->generateAsymmetricKey();
            signPBBlob = exportKeyPair(akey);
        }
        // Remembered because the pair is shared by both kinds of handler: one with the other
        // enclave flag may drop it, and it has to go back to the provider that issued it.
        akeyProvider = provider;
        // The settings keep only the pair, so the public text is derived anew after a load as well
        // as after a generation.
        signBlob = exportPublicKeyBlob(akey);
    }
    return akey;
}

void PKIHandler::resetKey() {
    std::lock_guard<std::mutex> lock(keymtx);
    resetKeyLocked();
}

void PKIHandler::resetKeyLocked() {
    // The blobs keep their old text here; the next initHMACLocked() overwrites them.
    if (akey && akeyProvider) akeyProvider->destroyAsymmetricKey(akey);
    akey = nullptr;
    akeyProvider = nullptr;
}

std::string PKIHandler::sign(const std::string& json) {
    // Held until the signature is made, so that no other handler's authorize() can destroy the
    // pair while it is in use. Calling this with keymtx already held would deadlock.
    std::lock_guard<std::mutex> lock(keymtx);
    const ZAsymmetricKeyHandle keyPair = initHMACLocked();
    ZCrypto* const provider = getCrypto();
    const ZHashKeyHandle hash =
        provider->generateHashKey(hashHMACSymKeyData, static_cast<uint32_t>(hashHMACSymKeySize));
    uint64_t digestLength = 0;
    ProviderBytes digest;
    try {
        provider->hashData(hash, reinterpret_cast<const uint8_t*>(json.data()), json.size());
        digest.reset(provider->finishHash(hash, digestLength));
    } catch (...) {
        provider->destroyHashKey(hash);
        throw;
    }
    provider->destroyHashKey(hash);
    uint64_t signatureLength = 0;
    ProviderBytes signature(provider->signHash(keyPair, digest.get(), digestLength, signatureLength));
    return base64Of(signature.get(), signatureLength);
}

std::string PKIHandler::getKeyJson(const std::string& token, bool clientDataProtection,
                                   const std::string& publicKey) {
    return signedText({{"client_vaultreed", requiredOrNone(clientDataProtection)},
                       {"token", token},
                       {"public_key", publicKey}});
}

std::string PKIHandler::authorizeJson(const std::string& quote, const std::string& publicKey,
                                      const std::string& hmacToken, const std::string& wrappedHmac) {
    return signedText(
        {{"quote", quote}, {"public_key", publicKey}, {"hmac_token", hmacToken}, {"hmac", wrappedHmac}});
}

bool PKIHandler::send(const std::string& pkiURL, const std::string& command, const std::string& json,
                      const std::string& authorization, int32_t& status, std::string& body) {
    // Signed before the exchange is chosen, so a replaced exchange also loads or makes the
    // device's secrets, although it is not handed the signature.
    const std::string signature = sign(json);
    if (exchange) return exchange(pkiURL, command, json, authorization, status, body);
    HTTPSocket socket{URL(pkiURL), owner};
    const HTTPSocket::Parameters params{{"cmd", command},
                                        {"json", json},
                                        {"signature", signature},
                                        {"authorization", authorization},
                                        {"ident", IDENT},
                                        {"vaultreed", enclave ? "true" : "false"},
                                        {"crypto", getCrypto()->getProviderName()}};
    bool ok = false;
    try {
        ok = socket.get(params);
    } catch (const io_exception& e) {
        ZLOG_WARNING << "PKI request " << command << " failed: " << e.what();
    }
    // Read even after an exception or a false result: CmdGetKey needs the status to recognise a
    // 401, and the body then holds the values for registering.
    status = socket.getStatusCode();
    body = socket.getContent();
    return ok;
}

// retry tells whether this is already the repeated call. An unknown device costs three requests:
// get_key (401), authorize, get_key with retry set. A second 401 ends in PKIFailure, so the
// recursion is at most one level deep.
ZSymmetricKeyHandle PKIHandler::CmdGetKey(const std::string& token, const std::string& pkiURL,
                                          std::string& authorization, int32_t securityFlags,
                                          bool* renewed, bool retry) {
    const bool clientProtection = (securityFlags & SECURITY_CLIENT_PROTECTION) != 0;
    const bool attestation = (securityFlags & SECURITY_ATTESTATION) != 0;
    // The token is the transfer's secret IV source: never in the log.
    ZLOG_INFO << "PKI server token=" << std::string(token.empty() ? 0 : 8, 'x');
    ZLOG_INFO << "PKI server resolves to: " << pkiURL;
    // Only the length of the authorization reaches the log, as a row of "x".
    ZLOG_INFO << "Share authorization: " << std::string(authorization.size(), 'x');
    ZLOG_INFO << "Client VaultReed required: " << requiredOrNone(clientProtection);
    ZLOG_INFO << "Attestation required: " << requiredOrNone(attestation);

    try {
        ZCrypto* const provider = getCrypto();
        // Its public half goes into the request and the key in the reply is wrapped for it, so the
        // pair must live until importWrappedSymmetricKey() returns.
        RequestKeyPair requestKey(*provider, enclave, heldPool);
        const std::string json = getKeyJson(token, clientProtection, exportPublicKeyBlob(requestKey.get()));
        int32_t status = 0;
        std::string body;
        if (!send(pkiURL, CMD_GET_KEY, json, authorization, status, body)) {
            // Only a 401 on the first attempt leads to registering. Another status, or the initial
            // 0 when none was set, fails at once.
            if (retry || status != STATUS_UNAUTHORIZED) {
                ZLOG_ERROR << "PKI key request failed with status " << status;
                throw PKIFailure();
            }
            ZLOG_INFO << "Authorization requested from PKI server, inlining new request";
            const JsonTree reply = parseTree(body);
            if (!reply) {
                ZLOG_ERROR << "CmdGetKey response poorly formed json: " << body;
                throw PKIFailure();
            }
            // Both values come from the body of the 401 reply: the token is returned in the
            // authorize request, and the public key wraps the HMAC key for the server.
            const std::string hmacToken = Json::getString(reply.get(), "token", "");
            ZLOG_TRACE << "CmdGetKey() auth request returned json: " << masked(body, hmacToken);
            authorize(authorization, pkiURL, attestation, renewed, hmacToken,
                      Json::getString(reply.get(), "public_key", ""));
            // The repeated call makes its own pair, so this one is destroyed first instead of
            // staying alive through the second request.
            requestKey.release();
            return CmdGetKey(token, pkiURL, authorization, securityFlags, renewed, true);
        }
        const JsonTree reply = parseTree(body);
        const std::string key = Json::getString(reply.get(), "key", "");
        const std::string crypto = Json::getString(reply.get(), "crypto", "");
        ZLOG_INFO << "PKI reports crypto implementation: " << crypto;
        std::string wrapped = base64Decode(key);
        const ZSymmetricKeyHandle handle = provider->importWrappedSymmetricKey(
            requestKey.get(), reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size(), crypto);
        requestKey.release();
        // Logs the handle's address, not the key's bytes.
        ZLOG_INFO << "Secure symmetric key created: " << static_cast<const void*>(handle);
        return handle;
    } catch (const PKIFailure&) {
        throw;
    } catch (const std::exception& e) {
        ZLOG_ERROR << "PKI key exchange failed: " << e.what();
        throw PKIFailure();
    }
}

void PKIHandler::authorize(std::string& authorization, const std::string& pkiURL, bool /*attestation*/,
                           bool* renewed, const std::string& hmacToken,
                           const std::string& serverPublicKey) {
    // May be null. It is set before the work starts, so it is also true when the registration then
    // fails.
    if (renewed) *renewed = true;
    {
        std::lock_guard<std::mutex> lock(keymtx);
        // Drops the pair in memory so that the stored one is loaded again. On a device with
        // nothing stored, the pair that signed the failed get_key is discarded, a new one is made
        // and stored below, and the authorize request is signed with that.
        resetKeyLocked();
        initHMACLocked();
        storeKeyPairSetting(signPBBlob);
    }
    ZCrypto* const provider = getCrypto();
    const ZAsymmetricKeyHandle serverKey = provider->importPublicKeyEncoded(serverPublicKey);
    uint64_t wrappedLength = 0;
    ProviderBytes wrapped;
    try {
        // Read without keymtx: initHMACLocked() above has set the HMAC key, and nothing in this
        // class changes it afterwards.
        wrapped.reset(provider->encryptDataAsymmetric(serverKey, hashHMACSymKeyData, hashHMACSymKeySize,
                                                      wrappedLength));
    } catch (...) {
        provider->destroyAsymmetricKey(serverKey);
        throw;
    }
    provider->destroyAsymmetricKey(serverKey);
    std::string publicKey;
    {
        // Copied under the lock, since another handler registering at the same time may be
        // rewriting signBlob. The lock ends before send(), which takes it again to sign.
        std::lock_guard<std::mutex> lock(keymtx);
        publicKey = signBlob;
    }
    const std::string json = authorizeJson("", publicKey, hmacToken, base64Of(wrapped.get(), wrappedLength));
    int32_t status = 0;
    std::string body;
    // The request still carries the old authorization; the caller's string is replaced only after
    // the request succeeds.
    if (!send(pkiURL, CMD_AUTHORIZE, json, authorization, status, body)) {
        ZLOG_ERROR << "PKI authorize request failed with status " << status;
        throw PKIFailure();
    }
    const JsonTree reply = parseTree(body);
    authorization = Json::getString(reply.get(), "authorization", "");
    if (authorization.empty())
        ZLOG_WARNING << "PKI authorize reply holds no authorization; the key request is repeated without one";
}

// Shared body of encrypt() and decrypt(): one of the two tag pointers is in use and the other is
// null, according to the direction.
uint8_t* PKIHandler::crypt(bool encrypting, ZSymmetricKeyHandle key, const std::string& ivText,
                           uint8_t* tagOut, const uint8_t* tagIn, const uint8_t* input, uint64_t length,
                           uint64_t& outLength) {
    const std::string iv = base64Decode(ivText);
    // Only the first 12 decoded bytes are used. A text of 16 base64 characters without padding
    // gives exactly 12; one that decodes to 20 bytes has its last 8 ignored.
    if (iv.size() < IV_SIZE) throw sgx_exception("IV length is insufficient for encryption");
    const auto* ivBytes = reinterpret_cast<const uint8_t*>(iv.data());
    ZCrypto* const provider = getCrypto();
    return encrypting ? provider->encryptData(key, ivBytes, IV_SIZE, tagOut, input, length, outLength)
                      : provider->decryptData(key, ivBytes, IV_SIZE, tagIn, input, length, outLength);
}

uint8_t* PKIHandler::encrypt(ZSymmetricKeyHandle key, const std::string& ivText, uint8_t* tag,
                             const uint8_t* input, uint64_t length, uint64_t& outLength) {
    return crypt(true, key, ivText, tag, nullptr, input, length, outLength);
}

// Must derive the IV exactly as crypt() does, or blocks written here could not be decrypted there.
// It differs in writing to the caller's buffer instead of returning a new array.
uint64_t PKIHandler::encryptInto(ZSymmetricKeyHandle key, const std::string& ivText, uint8_t* tag,
                                 const uint8_t* input, uint64_t length, uint8_t* out) {
    const std::string iv = base64Decode(ivText);
    if (iv.size() < IV_SIZE) throw sgx_exception("IV length is insufficient for encryption");
    return getCrypto()->encryptDataInto(key, reinterpret_cast<const uint8_t*>(iv.data()), IV_SIZE, tag, input,
                                        length, out);
}

uint8_t* PKIHandler::decrypt(ZSymmetricKeyHandle key, const std::string& ivText, const uint8_t* tag,
                             const uint8_t* input, uint64_t length, uint64_t& outLength) {
    return crypt(false, key, ivText, nullptr, tag, input, length, outLength);
}

// The key goes back to the provider chosen by this handler's enclave flag, so it should be freed
// through a handler with the same flag as the one that obtained it.
void PKIHandler::freeKey(ZSymmetricKeyHandle key) {
    if (key) getCrypto()->destroySymmetricKey(key);
}

}  // namespace tov_shared
