// Writing JSON text straight, without a tree (see Json.h for trees).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace tov_shared {
namespace Json {

// The most bytes escapeInto writes for one byte of text.
constexpr size_t kEscapedMax = 6;
// Writes text's len bytes at out as inside a JSON string, the tree printer's
// way: quote and backslash escaped, the five short forms of controls, \u00xx
// for the other controls, every other byte as it is. Returns the end.
char* escapeInto(char* out, const char* text, size_t len);
// As escapeInto, for at most most bytes of a NUL-terminated text, stopping
// at its NUL: the text is read once instead of measured first. Returns the
// bytes read (the NUL not counted) and moves out past what it wrote.
size_t escapeTerminatedInto(char*& out, const char* text, size_t most);

// Writes the unformatted text that toString gives for the same tree, member
// by member, without building the tree: for large replies, where the tree's
// nodes and the printer's walk cost more than the text. Strings are printed
// up to their first NUL, as a node made from them holds them. One owner.
class Writer {
public:
    // expected sizes the text ahead, so it seldom grows; what is reserved is
    // filled only a few KiB ahead of what is written.
    explicit Writer(size_t expected = 0) { text_.reserve(expected); }
    // Writes over room's bytes, in its memory when that is large enough.
    Writer(std::string room, size_t expected) : text_(std::move(room)) {
        text_.clear();
        text_.reserve(expected);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The name of the next value, inside an object.
    void key(const char* name);
    // As key, for a fixed name that needs no escapes: copied as it is, the
    // way a record's own member names are written entry after entry.
    template <size_t N>
    void fixedKey(const char (&name)[N]) {
        char* const start = room(N + 3);
        char* out = start;
        if (!first_) *out++ = ',';
        *out++ = '"';
        std::memcpy(out, name, N - 1);
        out += N - 1;
        *out++ = '"';
        *out++ = ':';
        size_ += static_cast<size_t>(out - start);
        first_ = true;
    }
    void string(const std::string& value);
    void number(int64_t value);
    void boolean(bool value);
    // The text written so far; the writer is empty afterwards.
    std::string take();

    // For the printer of trees: raw text, and a part that yields none.
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(const char* text, size_t len) {
        if (len == 0) return;
        std::memcpy(room(len), text, len);
        size_ += len;
    }
    void repeat(char c, int count) {
        if (count <= 0) return;
        std::memset(room(static_cast<size_t>(count)), c, static_cast<size_t>(count));
        size_ += static_cast<size_t>(count);
    }
    bool ok() const { return !failed_; }
    void fail() { failed_ = true; }

    // Writable space for n more bytes, kept until the next call; wrote(k)
    // then takes the first k of them into the text. The string's length runs
    // a little ahead of the text, so most values cost one check and one copy
    // instead of an append per piece.
    char* room(size_t n) {
        if (text_.size() - size_ < n) extend(n);
        return &text_[size_];
    }
    void wrote(size_t n) { size_ += n; }

private:
    void extend(size_t n);
    // A quoted string of len bytes, escaped, after a comma when one is due.
    void quoted(const char* text, size_t len, char after);

    void separate() {
        if (!first_) put(',');
    }
    void open(char c) {
        char* out = room(2);
        if (!first_) *out++ = ',', ++size_;
        *out = c;
        ++size_;
        first_ = true;
    }
    void close(char c) {
        put(c);
        first_ = false;
    }

    // [0, size_) is the text; the rest of the string's length is room.
    std::string text_;
    size_t size_ = 0;
    // No comma before the next value: just after an opening or a key.
    bool first_ = true;
    bool failed_ = false;
};

}  // namespace Json
}  // namespace tov_shared
