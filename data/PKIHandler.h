// Client of the service's PKI server: obtains the symmetric key of one
// encrypted transfer for the transfer's token, and encrypts and decrypts that
// transfer's blocks with it. One handler per transfer, on the spooler's
// thread; several may run at once.
//
// The device's long-lived secrets (its RSA key pair and a 32-byte HMAC key)
// are shared by every handler of the process and kept in the settings; every
// request to the PKI server carries an RSA signature, made with the key pair,
// of the HMAC-SHA256 value of its JSON text. A device the server does not
// know yet (status 401) registers at once with an "authorize" request, and
// the key request is repeated once.
//
// The IV of every block of a transfer is the first 12 bytes of the decoded
// token, in both directions: the service decrypts with the same rule, so the
// blocks of one transfer share key and IV.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/KeyPairPool.h"
#include "crypto/ZCrypto.h"

namespace tov_shared {

class User;

class PKIHandler {
public:
    // Start-up: the providers, and the background maker of the request key
    // pairs (each get_key request carries a fresh public key, used once).
    // maker, when given, makes those pairs instead of a key generation (a
    // fuzz target hands in copies of one pair).
    static void initialize(KeyPairPool::Maker maker = KeyPairPool::Maker());
    // Stops and joins the background key maker; later requests make their
    // pair themselves until the next initialize.
    static void shutdown();
    // Waits up to limit until every background key maker has its pair
    // ready; false when one has none by then.
    static bool awaitRequestKeys(std::chrono::milliseconds limit);

    // One request to the PKI server (command, the signed JSON, the
    // authorization): false when it failed, with the status and the body.
    using Exchange = std::function<bool(const std::string& pkiURL, const std::string& command,
                                        const std::string& json, const std::string& authorization,
                                        int32_t& status, std::string& body)>;

    // owner: the account the HTTPS requests are made for, not owned.
    // exchange, when given, replaces the HTTPS request.
    explicit PKIHandler(User* owner, bool enclave, Exchange exchange = Exchange());
    // Lets the key maker make the next pair, if this handler's request took one.
    ~PKIHandler();
    PKIHandler(const PKIHandler&) = delete;
    PKIHandler& operator=(const PKIHandler&) = delete;

    ZCrypto* getCrypto() const;

    // The transfer's key, owned by the caller until freeKey. authorization
    // is read and, when the device registers, replaced; renewed is then set.
    // Any failure throws std::exception without a message of its own.
    ZSymmetricKeyHandle CmdGetKey(const std::string& token, const std::string& pkiURL,
                                  std::string& authorization, int32_t securityFlags, bool* renewed,
                                  bool retry);
    // Registers the device and replaces authorization with the server's new
    // text ("" when the reply holds none). Throws on failure.
    void authorize(std::string& authorization, const std::string& pkiURL, bool attestation,
                   bool* renewed, const std::string& hmacToken, const std::string& serverPublicKey);

    // AES-256-GCM with the IV taken from ivText (base64, at least 12 decoded
    // bytes). A new[] array of length bytes; the 16-byte tag goes to tag.
    // Throws sgx_exception.
    uint8_t* encrypt(ZSymmetricKeyHandle key, const std::string& ivText, uint8_t* tag,
                     const uint8_t* input, uint64_t length, uint64_t& outLength);
    // encrypt into out (room for length bytes); the ciphertext's length.
    uint64_t encryptInto(ZSymmetricKeyHandle key, const std::string& ivText, uint8_t* tag, const uint8_t* input,
                         uint64_t length, uint8_t* out);
    // The reverse; a tag that does not match throws sgx_exception.
    uint8_t* decrypt(ZSymmetricKeyHandle key, const std::string& ivText, const uint8_t* tag,
                     const uint8_t* input, uint64_t length, uint64_t& outLength);
    // A null key is ignored.
    void freeKey(ZSymmetricKeyHandle key);

    // The signed texts, exactly as the server reads them: members after the
    // first are preceded by " ,". Values are written by the JSON writer.
    static std::string getKeyJson(const std::string& token, bool clientDataProtection,
                                  const std::string& publicKey);
    static std::string authorizeJson(const std::string& quote, const std::string& publicKey,
                                     const std::string& hmacToken, const std::string& wrappedHmac);

    // The device key pair, loading or making it and the HMAC key first.
    ZAsymmetricKeyHandle initHMAC();
    // Base64 of the RSA signature of the HMAC-SHA256 value of json.
    std::string sign(const std::string& json);
    std::string exportPublicKeyBlob(ZAsymmetricKeyHandle keyPair);
    std::string exportKeyPair(ZAsymmetricKeyHandle keyPair);
    // Drops the in-memory device key pair; the next initHMAC reloads it.
    void resetKey();

private:
    // initHMAC and resetKey with keymtx held.
    ZAsymmetricKeyHandle initHMACLocked();
    void resetKeyLocked();
    static void createProviders();
    std::string hmacSetting() const;
    void storeHmacSetting(const std::string& text) const;
    std::string keyPairSetting() const;
    void storeKeyPairSetting(const std::string& text) const;
    // The GET to the PKI URL; false with the status kept when it failed.
    bool send(const std::string& pkiURL, const std::string& command, const std::string& json,
              const std::string& authorization, int32_t& status, std::string& body);
    uint8_t* crypt(bool encrypting, ZSymmetricKeyHandle key, const std::string& ivText,
                   uint8_t* tagOut, const uint8_t* tagIn, const uint8_t* input, uint64_t length,
                   uint64_t& outLength);

    User* const owner;
    const bool enclave;
    const Exchange exchange;
    // The pool this handler's key request took from, held so that the next
    // pair is not made while the transfer runs (see KeyPairPool).
    std::shared_ptr<KeyPairPool> heldPool;

    static ZCrypto* cryptoMS;
    static ZCrypto* cryptoIntel;
    static ZAsymmetricKeyHandle akey;
    static ZCrypto* akeyProvider;  // the provider that issued akey
    static std::string signPBBlob;
    static std::string signBlob;
    static uint8_t* hashHMACSymKeyData;
    static uint64_t hashHMACSymKeySize;
    static std::string hashHMACBlob;
    // keymtx guards the device's secrets above (akey, akeyProvider, the
    // blobs and the HMAC key); cryptomtx the two providers' creation. Lock
    // order: keymtx, then the settings' and the provider's own locks; no
    // request to the PKI server runs under it. cryptomtx is taken alone.
    static std::mutex keymtx;
    static std::mutex cryptomtx;
};

}  // namespace tov_shared
