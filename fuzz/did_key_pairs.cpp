// Decoding what the service encrypts for a device identifier: the input as
// the base64 text of a notification's credentials, for an identifier with a
// key pair and for one without. Texts the pair can take come back from a
// round trip unchanged.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "trigger/DIDKeyPairMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
        return !tov_shared::DIDKeyPairMap::publicKey("DID-1").empty();
    }();
    FUZZ_CHECK(ready);
    using tov_shared::DIDKeyPairMap;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(DIDKeyPairMap::decode("no-such-DID", text) == text);
    try {
        (void)DIDKeyPairMap::decode("DID-1", text);
    } catch (const tov_shared::sgx_exception&) {
    }
    // Short texts only: RSA-OAEP takes one block.
    if (size <= 64) {
        const std::string sealed = DIDKeyPairMap::encode("DID-1", text);
        FUZZ_CHECK(DIDKeyPairMap::decode("DID-1", sealed) == text);
    }
    return 0;
}
