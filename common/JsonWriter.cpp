#include "common/JsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tov_shared {
namespace Json {

namespace {

// How far the string's length runs ahead of the text when it must grow:
// enough for most values at once, little enough that the reserve stays
// unfilled until it is written.
constexpr size_t kAhead = 4096;

}  // namespace

void Writer::extend(size_t n) {
    const size_t wanted = size_ + std::max(n, kAhead);
    if (wanted > text_.capacity()) text_.reserve(std::max(wanted, text_.capacity() * 2));
    text_.resize(wanted);
}

namespace {

// Bytes that stand in a JSON string as they are: not a control, quote or
// backslash. One load instead of three compares a byte.
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlainBytes;

bool standsAsItIs(unsigned char c) { return kPlainBytes.plain[c]; }

// The escape of a byte that cannot stand as it is.
char* escapeByte(char* out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
            break;
    }
    return out;
}

// Escapes up to most bytes of text at out, each run of bytes that stand as
// they are copied at once. A terminated text stops at its NUL (not counted);
// otherwise a NUL is escaped like any control. Bytes are read in order, so
// nothing past a terminated text's NUL is read. Returns the bytes read.
template <bool kTerminated>
size_t escapeRuns(char*& out, const char* text, size_t most) {
    char* at = out;
    size_t i = 0;
    while (i < most) {
        size_t run = i;
        while (run < most && standsAsItIs(static_cast<unsigned char>(text[run]))) ++run;
        std::memcpy(at, text + i, run - i);
        at += run - i;
        i = run;
        if (i == most) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (kTerminated && c == 0) break;
        at = escapeByte(at, c);
        ++i;
    }
    out = at;
    return i;
}

}  // namespace

char* escapeInto(char* out, const char* text, size_t len) {
    escapeRuns<false>(out, text, len);
    return out;
}

size_t escapeTerminatedInto(char*& out, const char* text, size_t most) { return escapeRuns<true>(out, text, most); }

void Writer::quoted(const char* text, size_t len, char after) {
    char* const start = room(len * kEscapedMax + 4);
    char* out = start;
    if (!first_) *out++ = ',';
    *out++ = '"';
    out = escapeInto(out, text, len);
    *out++ = '"';
    if (after) *out++ = after;
    size_ += static_cast<size_t>(out - start);
}

void Writer::key(const char* name) {
    if (name) {
        quoted(name, std::strlen(name), ':');
    } else {
        // A null name prints as nothing, not even the quotes.
        separate();
        put(':');
    }
    first_ = true;
}

void Writer::string(const std::string& value) {
    const size_t nul = value.find('\0');
    quoted(value.data(), nul == std::string::npos ? value.size() : nul, '\0');
    first_ = false;
}

void Writer::number(int64_t value) {
    char* const start = room(24);
    char* out = start;
    if (!first_) *out++ = ',';
    out = std::to_chars(out, start + 24, value).ptr;
    size_ += static_cast<size_t>(out - start);
    first_ = false;
}

void Writer::boolean(bool value) {
    separate();
    if (value) put("true", 4);
    else put("false", 5);
    first_ = false;
}

std::string Writer::take() {
    text_.resize(size_);
    std::string text = std::move(text_);
    text_.clear();
    size_ = 0;
    first_ = true;
    failed_ = false;
    return text;
}

}  // namespace Json
}  // namespace tov_shared
