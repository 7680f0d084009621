/*
 * Turns bytes into Base64 text and back by moving bits through a 24-bit group: three bytes in and
 * four characters out, or the reverse. The encoder indexes base64Alphabet, while the decoder and
 * isBase64Text share valueOf, whose ranges must stay in step with the order of that table.
 */
#include "common/Base64.h"

namespace tov_shared {

const char* const base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// The value of an alphabet character, or -1.
int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void base64Encode(const void* bytes, uint64_t count, std::string& out, bool pad) {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    if (!in || count == 0) return;
    out.reserve(out.size() + (count + 2) / 3 * 4);
    uint64_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += base64Alphabet[(group >> 18) & 0x3F];
        out += base64Alphabet[(group >> 12) & 0x3F];
        out += base64Alphabet[(group >> 6) & 0x3F];
        out += base64Alphabet[group & 0x3F];
    }
    uint64_t rest = count - i;
    if (rest == 0) return;
    // The missing low bytes stay zero, so the single byte 0x4D becomes the group 0x4D0000, whose
    // top two sextets are 19 and 16: "TQ", or "TQ==" with pad.
    uint32_t group = uint32_t(in[i]) << 16;
    if (rest == 2) group |= uint32_t(in[i + 1]) << 8;
    out += base64Alphabet[(group >> 18) & 0x3F];
    out += base64Alphabet[(group >> 12) & 0x3F];
    if (rest == 2) out += base64Alphabet[(group >> 6) & 0x3F];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
}

std::string base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int filled = 0;
    for (unsigned char c : text) {
        int v = valueOf(c);
        if (v < 0) break;  // also '='
        group = (group << 6) | uint32_t(v);
        if (++filled == 4) {
            out += char((group >> 16) & 0xFF);
            out += char((group >> 8) & 0xFF);
            out += char(group & 0xFF);
            group = 0;
            filled = 0;
        }
    }
    // Two characters carry 12 bits and give one byte, three carry 18 and give two; a lone one has
    // only 6 bits and is dropped. The shift lines the group up as if it were full: "TQ" is 1232,
    // which shifted left by 12 is 0x4D0000.
    if (filled >= 2) {
        group <<= 6 * (4 - filled);
        out += char((group >> 16) & 0xFF);
        if (filled == 3) out += char((group >> 8) & 0xFF);
    }
    return out;
}

bool isBase64Text(const std::string& text) {
    for (unsigned char c : text) {
        if (valueOf(c) < 0) return false;
    }
    return true;
}

}  // namespace tov_shared
