// Base64 texts from the service and the configuration: decoding never fails,
// and encoding then decoding gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Base64.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    base64Decode(text);
    isBase64Text(text);
    for (bool pad : {true, false}) {
        std::string encoded;
        base64Encode(data, size, encoded, pad);
        FUZZ_CHECK(isBase64Text(encoded.substr(0, encoded.find('='))));
        FUZZ_CHECK(base64Decode(encoded) == text);
    }
    return 0;
}
