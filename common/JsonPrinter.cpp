// Printing JSON trees in the unformatted and the formatted (tab-indented) form.
//
// A fresh text is built in pieces and copied once into a string of its
// size; a caller's buffer that is already large is written over and grows
// geometrically, as Json::print's does; printing is linear in the size of
// the tree. Any part that yields no text (an unknown type code, nesting
// beyond kJsonMaxDepth, no memory) makes the whole print yield none.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Builds a fresh text in pieces as it is written, then copies them once
// into a string of the exact size: no walk ahead to size the text (which
// read every node and measured every name and string), no copies of a
// buffer growing its way up, and no bytes filled ahead of what is written.
// Small texts stay in the first piece, inside the object.
class PieceBuffer {
public:
    PieceBuffer() = default;
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    void put(char c) {
        *room(1) = c;
        ++at_;
    }
    void put(const char* text, size_t len) {
        std::memcpy(room(len), text, len);
        at_ += len;
    }
    void repeat(char c, int count) {
        if (count <= 0) return;
        std::memset(room(static_cast<size_t>(count)), c, static_cast<size_t>(count));
        at_ += count;
    }
    // Writable space for n more bytes; wrote(k) keeps the first k.
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - at_) < n) nextPiece(n);
        return at_;
    }
    void wrote(size_t n) { at_ += n; }

    // Replaces text with the whole text, reserved once to its size.
    void moveInto(std::string& text) {
        const size_t last = static_cast<size_t>(at_ - start_);
        size_t total = firstLength_ + last;
        for (const Piece& piece : full_) total += piece.length;
        text.clear();
        text.reserve(total);
        text.append(first_, firstLength_);
        for (Piece& piece : full_) {
            text.append(piece.bytes.get(), piece.length);
            piece.bytes.reset();
        }
        text.append(start_, last);
    }

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        size_t length;
    };
    static constexpr size_t kFirstPiece = 4096;
    static constexpr size_t kLargestPiece = size_t(1) << 20;

    void nextPiece(size_t n) {
        // The piece so far is kept as written; a new one holds at least n.
        if (start_ == first_) {
            firstLength_ = static_cast<size_t>(at_ - start_);
        } else if (at_ != start_) {
            full_.push_back(Piece{std::move(current_), static_cast<size_t>(at_ - start_)});
        }
        size_t size = std::max(n, next_);
        if (next_ < kLargestPiece) next_ *= 2;
        current_.reset(new char[size]);
        start_ = at_ = current_.get();
        end_ = start_ + size;
    }

    char first_[kFirstPiece];
    std::unique_ptr<char[]> current_;  // the piece written now, unless the first
    std::vector<Piece> full_;
    char* start_ = first_;
    char* at_ = first_;
    char* end_ = first_ + kFirstPiece;
    size_t firstLength_ = 0;  // once the first piece is full
    size_t next_ = 16384;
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

// Printed over the caller's string. A fresh one gets the text from pieces,
// copied in once at its size. A reused one that is already large keeps its
// memory and grows geometrically if it must.
constexpr size_t kReusedCapacity = 64 * 1024;

bool printInto(const JsonNode* node, bool formatted, std::string& text) {
    text.clear();
    if (!node) return false;
    if (text.capacity() < kReusedCapacity) {
        PieceBuffer out;
        printValue(out, node, 0, formatted);
        if (!out.ok()) return false;
        out.moveInto(text);
        return true;
    }
    Json::Writer out(std::move(text), 0);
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
