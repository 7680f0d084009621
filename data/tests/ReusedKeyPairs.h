// RSA pairs made once per test process, for tests whose checks do not depend
// on a pair being fresh: the device's own pair, the request pairs and the
// service double's server pair, three distinct 2048-bit pairs, so a mix-up of
// one for another still fails. Made on first use; a test calls them before
// it forks its cases, so that the children inherit the text instead of each
// generating its own.
//
// Tests of key pairs themselves, their renewal or the pool's refill make
// real pairs and do not use these.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>

#include "common/Base64.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "data/PKIHandler.h"

namespace tov_shared {
namespace data_test {

// A fresh 2048-bit pair as PEM text (PKCS #8), as the settings keep the
// device's pair.
inline std::string newKeyPairPem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* out = BIO_new(BIO_s_mem());
    std::string pem;
    if (key && out && PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* text = nullptr;
        const long length = BIO_get_mem_data(out, &text);
        pem.assign(text, static_cast<size_t>(length));
    }
    BIO_free(out);
    EVP_PKEY_free(key);
    if (pem.empty()) throw std::runtime_error("no RSA key pair for the tests");
    return pem;
}

struct ReusedKeyPairs {
    std::string device;
    std::string request;
    std::string server;
};

inline const ReusedKeyPairs& reusedKeyPairs() {
    static const ReusedKeyPairs pairs{newKeyPairPem(), newKeyPairPem(), newKeyPairPem()};
    return pairs;
}

// For this process from now on: the device's pair is the reused one (as if
// stored by an earlier authorisation) and every request pair a copy of the
// reused request pair. The destructor stops and joins the pools' makers.
// Only in a process of the test's own (a forked case): the settings and the
// pools are process-wide.
class ReusedKeysInstalled {
public:
    ReusedKeysInstalled() {
        const ReusedKeyPairs& pairs = reusedKeyPairs();
        std::string stored;
        base64Encode(pairs.device.data(), pairs.device.size(), stored, true);
        CfgSettings* settings = DataHandler::getSettings();
        settings->setAuthPBK(stored);
        settings->setAuthPBKMS(stored);
        PKIHandler::initialize([request = pairs.request](ZCrypto& provider) {
            return provider.importAsymmetricPlatformBound(reinterpret_cast<const uint8_t*>(request.data()),
                                                          request.size());
        });
    }
    ~ReusedKeysInstalled() { PKIHandler::shutdown(); }
    ReusedKeysInstalled(const ReusedKeysInstalled&) = delete;
    ReusedKeysInstalled& operator=(const ReusedKeysInstalled&) = delete;
};

}  // namespace data_test
}  // namespace tov_shared
