// Base64 of RFC 4648 (standard alphabet, '=' pad, no line breaks).
// The decoder never fails: it stops at '=' or at the first character outside
// the alphabet and keeps what it read before.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

// "A-Z", "a-z", "0-9", '+', '/': a character's value is its position.
extern const char* const base64Alphabet;

// Appends the encoding of count bytes to out; with pad, '=' closes the last
// group to four characters.
void base64Encode(const void* bytes, uint64_t count, std::string& out, bool pad);
std::string base64Decode(const std::string& text);
// Every character a letter, digit, '+' or '/'; the empty text passes.
bool isBase64Text(const std::string& text);

}  // namespace tov_shared
