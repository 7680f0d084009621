/*
 * Draws bytes from OpenSSL and maps them, in the same storage, to base64 characters.
 */
#include "common/RandomStrings.h"

#include <openssl/rand.h>

#include <climits>

#include "common/Base64.h"
#include "common/Exceptions.h"

namespace tov_shared {

int randomBytes(unsigned char* buffer, size_t count) {
    // RAND_bytes takes an int count; larger requests go in slices.
    while (count > 0) {
        int slice = count > size_t(INT_MAX) ? INT_MAX : int(count);
        int status = RAND_bytes(buffer, slice);
        // Slices already filled stay in the buffer, so on any status but 1 the caller must discard
        // all of it.
        if (status != 1) return status;
        buffer += slice;
        count -= size_t(slice);
    }
    return 1;
}

std::vector<std::string> randomStrings(size_t count, size_t length) {
    std::vector<std::string> result;
    result.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string s(length, '\0');
        if (length > 0 && randomBytes(reinterpret_cast<unsigned char*>(&s[0]), length) != 1) {
            throw illegal_state_exception("The random source failed");
        }
        // 256 is a multiple of 64, so the mask favours no character: byte 0xC5 gives index 5, as
        // do 0x05, 0x45 and 0x85.
        for (char& c : s) c = base64Alphabet[static_cast<unsigned char>(c) & 0x3F];
        result.push_back(std::move(s));
    }
    return result;
}

}  // namespace tov_shared
