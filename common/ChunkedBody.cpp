/*
 * Separates the body bytes from the framing of a chunked message, however the input is cut into
 * pieces. The method feed runs the cycle Size, Data, DataEnd until a chunk of size zero leads to
 * Trailer and then Done; takeLine gathers the framing lines and startChunk parses a size line.
 * State, partial line and counters live in the object, so each call resumes where the last one
 * stopped.
 */
#include "ChunkedBody.h"

#include <algorithm>

#include "Exceptions.h"

namespace tov_shared {

namespace {

const uint64_t kMaxChunk = 0x7fffffffffffffffULL;

std::string withoutLineEnd(const std::string& text) {
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    if (end > 0 && text[end - 1] == '\r') --end;
    return text.substr(0, end);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// An unfinished line stays in the member between feeds, so whoever uses a whole line must clear it
// before the next one starts.
bool ChunkedBody::takeLine(const uint8_t* data, std::size_t size, std::size_t& at, std::size_t limit) {
    while (at < size) {
        const char c = static_cast<char>(data[at++]);
        line += c;
        if (c == '\n') return true;
        if (line.size() >= limit) throw io_exception("HTTP chunked body: line too long");
    }
    return false;
}

void ChunkedBody::startChunk() {
    const std::string text = withoutLineEnd(line);
    line.clear();
    uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) break;
        // Checked before the shift: a value up to kMaxChunk >> 4 can take one more digit and still
        // be at most kMaxChunk. The text "1a" goes from 1 to 26.
        if (value > (kMaxChunk >> 4)) throw io_exception("HTTP chunked body: chunk size too large");
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    if (i == 0) throw io_exception("HTTP chunked body: invalid chunk size: " + text.substr(0, 32));
    // Only blanks and an extension may follow the size.
    const std::size_t rest = text.find_first_not_of(" \t", i);
    if (rest != std::string::npos && text[rest] != ';')
        throw io_exception("HTTP chunked body: invalid chunk size: " + text.substr(0, 32));
    remaining = value;
    state = value == 0 ? State::Trailer : State::Data;
}

std::size_t ChunkedBody::feed(const uint8_t* data, std::size_t size, const Output& output) {
    std::size_t at = 0;
    while (at < size && state != State::Done) {
        switch (state) {
            case State::Size:
                if (takeLine(data, size, at, maxLineSize)) startChunk();
                break;
            case State::Data: {
                // The minimum is taken in 64 bits before narrowing, so a chunk size beyond the
                // range of size_t is not cut short.
                const std::size_t n =
                    static_cast<std::size_t>(std::min<uint64_t>(remaining, size - at));
                output(data + at, n);
                at += n;
                remaining -= n;
                if (remaining == 0) state = State::DataEnd;
                break;
            }
            case State::DataEnd:
                // Three leaves room for "\r\n" or a bare "\n"; a third byte other than "\n"
                // throws.
                if (takeLine(data, size, at, 3)) {
                    if (!withoutLineEnd(line).empty())
                        throw io_exception("HTTP chunked body: chunk not followed by a line end");
                    line.clear();
                    state = State::Size;
                }
                break;
            case State::Trailer: {
                const std::size_t before = at;
                const bool whole = takeLine(data, size, at, maxLineSize);
                // Summed over all trailer lines and feeds, since many short fields could each stay
                // below maxLineSize.
                trailerBytes += at - before;
                if (trailerBytes > maxTrailerSize)
                    throw io_exception("HTTP chunked body: trailer too large");
                if (whole) {
                    const bool last = withoutLineEnd(line).empty();
                    line.clear();
                    if (last) state = State::Done;
                }
                break;
            }
            case State::Done:
                break;
        }
    }
    return at;
}

}  // namespace tov_shared
