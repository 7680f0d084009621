// Printing JSON trees in the unformatted and the formatted (tab-indented) form.
//
// The whole text is built in one buffer, reserved from a size read off the
// tree unless the caller's own is already large (Json::print's grows
// geometrically), so printing is linear in the size of the tree. Any part
// that yields no text (an unknown type code, nesting beyond kJsonMaxDepth,
// no memory) makes the whole print yield none.
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/Json.h"
#include "common/JsonAlloc.h"
#include "common/JsonWriter.h"
#include "common/JsonNode.h"

namespace tov_shared {

namespace {

// Builds the text that Json::print returns, from the allocation hooks.
class HookBuffer {
public:
    HookBuffer() = default;
    HookBuffer(const HookBuffer&) = delete;
    HookBuffer& operator=(const HookBuffer&) = delete;
    ~HookBuffer() { json_detail::deallocate(data_); }

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    void put(char c) {
        if (reserve(1)) data_[size_++] = c;
    }
    void put(const char* text, size_t len) {
        if (reserve(len)) {
            std::memcpy(data_ + size_, text, len);
            size_ += len;
        }
    }
    void repeat(char c, int count) {
        if (count <= 0 || !reserve(static_cast<size_t>(count))) return;
        std::memset(data_ + size_, c, static_cast<size_t>(count));
        size_ += static_cast<size_t>(count);
    }
    // Space for n more bytes, or null after a failure; wrote(k) keeps k.
    char* room(size_t n) { return reserve(n) ? data_ + size_ : nullptr; }
    void wrote(size_t n) { size_ += n; }
    // Hands the terminated text to the caller, or null after a failure.
    char* release() {
        put('\0');
        if (!ok_) return nullptr;
        char* text = data_;
        data_ = nullptr;
        return text;
    }

private:
    bool reserve(size_t more) {
        if (!ok_) return false;
        if (capacity_ - size_ >= more) return true;
        size_t wanted = capacity_ ? capacity_ * 2 : 256;
        while (wanted - size_ < more) wanted *= 2;
        char* grown = static_cast<char*>(json_detail::allocate(wanted));
        if (!grown) {
            ok_ = false;
            return false;
        }
        if (size_) std::memcpy(grown, data_, size_);
        json_detail::deallocate(data_);
        data_ = grown;
        capacity_ = wanted;
        return true;
    }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool ok_ = true;
};

// A null text prints as nothing, not even the quotes. The text is escaped
// up to its NUL a piece at a time, each into room for its longest escape:
// most texts fit one piece and are read once, not measured first.
constexpr size_t kStringPiece = 64;

template <typename PrintBuffer>
void printString(PrintBuffer& out, const char* text) {
    if (!text) return;
    constexpr size_t kRoom = kStringPiece * Json::kEscapedMax + 2;
    char* start = out.room(kRoom);
    if (!start) return;
    char* end = start;
    *end++ = '"';
    for (;;) {
        const size_t read = Json::escapeTerminatedInto(end, text, kStringPiece);
        text += read;
        if (read < kStringPiece || *text == '\0') break;
        out.wrote(static_cast<size_t>(end - start));
        start = end = out.room(kRoom);
        if (!start) return;
    }
    *end++ = '"';
    out.wrote(static_cast<size_t>(end - start));
}

// The parser converts at most this many characters of a number.
constexpr size_t kParsedNumberLength = 255;

template <typename PrintBuffer>
void printDouble(PrintBuffer& out, double value) {
    // JSON has no infinity or NaN (a parsed "1e999" overflows to one): null,
    // so the printed text stays JSON.
    if (!std::isfinite(value)) {
        out.put("null", 4);
        return;
    }
    // "%lf", independent of the process locale; 330 covers DBL_MAX.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) {
        out.fail();
        return;
    }
    if (static_cast<size_t>(result.ptr - buffer) > kParsedNumberLength) {
        // Too long to read back: the shortest exponent form that gives the
        // same double, and holds the 'e' that makes the parser read a double.
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        if (result.ec != std::errc()) {
            out.fail();
            return;
        }
    }
    out.put(buffer, static_cast<size_t>(result.ptr - buffer));
}

template <typename PrintBuffer>
void printValue(PrintBuffer& out, const JsonNode* node, int depth, bool formatted) {
    if (depth > kJsonMaxDepth) {
        out.fail();
        return;
    }
    switch (node->type & 0xFF) {
        case JSON_FALSE: out.put("false", 5); return;
        case JSON_TRUE: out.put("true", 4); return;
        case JSON_NULL: out.put("null", 4); return;
        case JSON_NUMBER: {
            char buffer[24];
            auto result = std::to_chars(buffer, buffer + sizeof buffer, node->valueint);
            out.put(buffer, static_cast<size_t>(result.ptr - buffer));
            return;
        }
        case JSON_DOUBLE: printDouble(out, node->valuedouble); return;
        case JSON_STRING: printString(out, node->valuestring); return;
        case JSON_ARRAY:
            out.put('[');
            for (const JsonNode* c = node->child; c && out.ok(); c = c->next) {
                printValue(out, c, depth + 1, formatted);
                if (c->next) {
                    if (formatted) out.put(", ", 2);
                    else out.put(',');
                }
            }
            out.put(']');
            return;
        case JSON_OBJECT:
            if (!formatted) {
                out.put('{');
                for (const JsonNode* c = node->child; c && out.ok(); c = c->next) {
                    printString(out, c->name);
                    out.put(':');
                    printValue(out, c, depth + 1, false);
                    if (c->next) out.put(',');
                }
                out.put('}');
                return;
            }
            out.put("{\n", 2);
            if (!node->child) {
                if (depth > 1) out.repeat('\t', depth - 1);
                out.put('}');
                return;
            }
            for (const JsonNode* c = node->child; c && out.ok(); c = c->next) {
                out.repeat('\t', depth + 1);
                printString(out, c->name);
                out.put(":\t", 2);
                printValue(out, c, depth + 1, true);
                if (c->next) out.put(',');
                out.put('\n');
            }
            out.repeat('\t', depth);
            out.put('}');
            return;
        default:
            out.fail();
            return;
    }
}

// About the length of the unformatted text, read off the tree without
// formatting anything: the text is then reserved once instead of copied
// into a doubled buffer again and again. Escapes and long doubles make it
// short, which only costs a late growth.
size_t printedSizeHint(const JsonNode* node, int depth) {
    if (depth > kJsonMaxDepth) return 0;
    size_t size = 0;
    for (const JsonNode* c = node->child; c; c = c->next) {
        if (c->name) size += std::strlen(c->name) + 3;  // quotes and colon
        size += printedSizeHint(c, depth + 1) + 1;     // the comma
    }
    switch (node->type & 0xFF) {
        case JSON_NUMBER: return 20;
        case JSON_DOUBLE: return 24;
        case JSON_STRING: return node->valuestring ? std::strlen(node->valuestring) + 2 : 0;
        case JSON_ARRAY:
        case JSON_OBJECT: return size + 2;
        default: return 5;
    }
}

// Printed over the caller's string. A fresh one is reserved from a size
// read off the tree, so it is allocated once and faults in only the pages
// the text fills. A reused one that is already large keeps its memory and
// grows geometrically if it must: sizing it would read every node a second
// time for nothing.
constexpr size_t kReusedCapacity = 64 * 1024;

bool printInto(const JsonNode* node, bool formatted, std::string& text) {
    text.clear();
    if (!node) return false;
    size_t expected = 0;
    if (text.capacity() < kReusedCapacity) {
        const size_t hint = printedSizeHint(node, 0);
        expected = formatted ? hint + hint / 4 : hint;
    }
    Json::Writer out(std::move(text), expected);
    printValue(out, node, 0, formatted);
    const bool printed = out.ok();
    text = out.take();
    if (!printed) text.clear();
    return printed;
}

std::string printToString(const JsonNode* node, bool formatted) {
    std::string text;
    printInto(node, formatted, text);
    return text;
}

}  // namespace

namespace Json {

char* print(const JsonNode* node, bool formatted) {
    if (!node) return nullptr;
    HookBuffer out;
    printValue(out, node, 0, formatted);
    return out.release();
}

bool printTo(const JsonNode* node, bool formatted, std::string& out) {
    return printInto(node, formatted, out);
}

std::string toString(const JsonNode* node) { return printToString(node, false); }

std::string toStyledString(const JsonNode* node) { return printToString(node, true); }

std::string* newString(const JsonNode* node) { return new std::string(toString(node)); }

std::string* newStyledString(const JsonNode* node) { return new std::string(toStyledString(node)); }

}  // namespace Json
}  // namespace tov_shared
