// Cryptographically random bytes and strings from OpenSSL's random source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tov_shared {

// Fills count bytes of buffer; returns RAND_bytes' status, 1 on success.
// A caller that ignores the status could use predictable bytes as a key.
[[nodiscard]] int randomBytes(unsigned char* buffer, size_t count);

// count strings of length characters over the base64 alphabet, each character
// from the low six bits of one random byte. Throws illegal_state_exception
// when the random source fails, rather than return guessable strings.
std::vector<std::string> randomStrings(size_t count, size_t length);

}  // namespace tov_shared
