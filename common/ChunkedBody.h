// Decoder of an HTTP/1.1 chunked message body: a state machine fed the bytes
// as they arrive that hands the body bytes to its output and never touches a
// socket. Chunk extensions and trailer fields are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tov_shared {

class ChunkedBody {
public:
    using Output = std::function<void(const uint8_t* data, std::size_t size)>;

    // Longest chunk-size line and trailer section accepted.
    static const std::size_t maxLineSize = 4096;
    static const std::size_t maxTrailerSize = 65536;

    // Decodes from the front of data; returns the number of bytes consumed,
    // which is less than size only once the body has ended (the rest is not
    // part of it). Throws io_exception on a malformed body.
    std::size_t feed(const uint8_t* data, std::size_t size, const Output& output);
    // True once the last chunk and the trailer section were read.
    bool done() const { return state == State::Done; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done };

    // Takes bytes up to and including "\n" into line; true when a line is whole.
    bool takeLine(const uint8_t* data, std::size_t size, std::size_t& at, std::size_t limit);
    void startChunk();

    State state = State::Size;
    std::string line;
    uint64_t remaining = 0;
    std::size_t trailerBytes = 0;
};

}  // namespace tov_shared
