/*
 * Turns a password into marked hex text and back. Both directions walk the same chain: a byte's
 * mask comes from its index and the scrambled byte before it, so encoder and decoder must start
 * from the same seed and carry the scrambled byte, not the plain one, to the next step.
 */
#include "common/PasswordObfuscation.h"

#include <cstdint>

namespace tov_shared {

namespace {

const char kMarker[] = "OaX4";
const size_t kMarkerLength = 4;
const char kHex[] = "0123456789abcdef";

// Each byte is XORed with a mask that depends on its position and on the
// previous scrambled byte, so repeated characters do not show.
uint8_t maskFor(size_t index, uint8_t previous) {
    // The sum is cut to its low eight bits. Index 1 after a scrambled byte of 0 gives 0 + 29 + 59
    // = 88.
    return static_cast<uint8_t>(previous * 167u + static_cast<unsigned>(index) * 29u + 0x3Bu);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool startsWith(const std::string& text, const char* marker) {
    // compare stops at the end of a shorter text, which then counts as unequal.
    return text.compare(0, kMarkerLength, marker) == 0 && text.size() >= kMarkerLength;
}

}  // namespace

std::string PasswordObfuscation::obfuscate(const std::string& text) {
    std::string out(kMarker);
    out.reserve(kMarkerLength + 2 * text.size());
    uint8_t previous = 0x5C;
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t s = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) ^ maskFor(i, previous));
        out += kHex[s >> 4];
        out += kHex[s & 0xF];
        previous = s;
    }
    return out;
}

std::string PasswordObfuscation::deobfuscate(const std::string& text) {
    if (!startsWith(text, kMarker)) return text;
    size_t digits = text.size() - kMarkerLength;
    if (digits % 2 != 0) return text;
    std::string out;
    out.reserve(digits / 2);
    uint8_t previous = 0x5C;
    for (size_t i = 0; i < digits / 2; ++i) {
        int hi = hexValue(text[kMarkerLength + 2 * i]);
        int lo = hexValue(text[kMarkerLength + 2 * i + 1]);
        if (hi < 0 || lo < 0) return text;  // not written by obfuscate: a plain password
        uint8_t s = static_cast<uint8_t>(hi << 4 | lo);
        out += static_cast<char>(s ^ maskFor(i, previous));
        previous = s;
    }
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

}  // namespace tov_shared
