// The PKI server's replies as the key exchange reads them, with the request
// handed in so that nothing leaves the process. The input's first byte picks
// whether the first key request is refused (401, so that the device
// registers and asks again); the rest holds the replies in order, separated
// by NUL bytes. Any failure must surface as an exception, never a crash.
// The device's key pair and the request key pairs are one small pair made at
// the start: a key generation per input would leave no time for the replies.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/Base64.h"
#include "common/FileTools.h"
#include "config/DataHandler.h"
#include "common/ZLog.h"
#include "data/PKIHandler.h"

using namespace tov_shared;

namespace {

// A private key as PEM text (PKCS #8), as the settings keep the device's pair.
std::string smallKeyPair() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    BIO* out = BIO_new(BIO_s_mem());
    if (!key || !out || PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        std::abort();
    char* text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    std::string pem(text, static_cast<size_t>(length));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whatever the settings write goes to a folder of the target's own.
    static fuzz_support::ScratchDir scratch;
    static const bool quiet = [] {
        ZLog::setReportingLevel(LOG_FATAL + 1);
        FileTools::setPaths(scratch.path + "/vessolin", "vessolinapp");
        // One 1024-bit pair serves as the device's own and as every request's:
        // the replies are what is fuzzed, not the key sizes.
        static const std::string pem = smallKeyPair();
        std::string stored;
        base64Encode(pem.data(), pem.size(), stored, true);
        DataHandler::getSettings()->setAuthPBKMS(stored);
        PKIHandler::initialize([](ZCrypto& provider) {
            return provider.importAsymmetricPlatformBound(reinterpret_cast<const uint8_t*>(pem.data()),
                                                          pem.size());
        });
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool refuseFirst = data[0] & 1;
    std::vector<std::string> replies;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= rest.size() && replies.size() < 3;) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        replies.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    size_t asked = 0;
    PKIHandler handler(nullptr, false,
                       [&](const std::string&, const std::string&, const std::string&, const std::string&,
                           int32_t& status, std::string& body) {
                           const size_t n = asked++;
                           body = n < replies.size() ? replies[n] : std::string();
                           status = (n == 0 && refuseFirst) ? 401 : 200;
                           return status == 200;
                       });
    std::string authorization = "auth-fuzz";
    bool renewed = false;
    try {
        handler.freeKey(handler.CmdGetKey("dG9rZW4tb2YtdHdlbHZlLWJ5dGVz", "https://pki.test/", authorization, 0x01,
                                          &renewed, false));
    } catch (const std::exception&) {
    }
    return 0;
}
