// Writing JSON text straight, without a tree (see Json.h for trees).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tov_shared {
namespace Json {

// Writes the unformatted text that toString gives for the same tree, member
// by member, without building the tree: for large replies, where the tree's
// nodes and the printer's walk cost more than the text. Strings are printed
// up to their first NUL, as a node made from them holds them. One owner.
class Writer {
public:
    // expected sizes the text ahead, so it seldom grows; what is reserved is
    // not filled before it is written.
    explicit Writer(size_t expected = 0) { text_.reserve(expected); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // The name of the next value, inside an object.
    void key(const char* name);
    void string(const std::string& value);
    void number(int64_t value);
    void boolean(bool value);
    // The text written so far; the writer is empty afterwards.
    std::string take();

    // For the printer of trees: raw text, and a part that yields none.
    void put(char c) { text_.push_back(c); }
    void put(const char* text, size_t len) { text_.append(text, len); }
    void repeat(char c, int count) {
        if (count > 0) text_.append(static_cast<size_t>(count), c);
    }
    bool ok() const { return !failed_; }
    void fail() { failed_ = true; }

private:
    void separate() {
        if (!first_) put(',');
    }
    void open(char c) {
        separate();
        put(c);
        first_ = true;
    }
    void close(char c) {
        put(c);
        first_ = false;
    }

    std::string text_;
    // No comma before the next value: just after an opening or a key.
    bool first_ = true;
    bool failed_ = false;
};

}  // namespace Json
}  // namespace tov_shared
