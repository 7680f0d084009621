// The head of one HTTP response (status line and header block) as a parser
// fed bytes, that never touches a socket. HTTPSocket, SimpleHTTPReader and
// the CONNECT exchange with a proxy all read their heads with it, so one rule
// holds for all three:
// - the status line is a version word beginning "HTTP/", a decimal status
//   and a reason (ignored);
// - header lines end at "\n"; name and value are trimmed (the "\r" too); a
//   line without ":" is kept with the whole line as name and value; only the
//   blank line ends the block, so a header with an empty value is kept;
// - "Content-Length" (any case) must be decimal digits, optionally after a
//   "+", within the signed 64-bit range; anything else fails the head;
// - "Transfer-Encoding" whose last coding is "chunked" marks a chunked body;
// - the head is at most maxHeadSize bytes.
// Failures throw io_exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace tov_shared {

class HTTPResponseHead {
public:
    using HeaderMap = std::map<std::string, std::list<std::string>>;

    static const std::size_t maxHeadSize = 65536;

    // Takes bytes; consumed tells how many belong to the head (the rest are
    // body bytes). True once the blank line ending the head was taken.
    bool feed(const char* data, std::size_t length, std::size_t& consumed);
    // Back to an empty head, for the next response on the same connection.
    void reset();

    bool statusLineDone() const { return state != State::StatusLine; }
    bool done() const { return state == State::Done; }
    const std::string& getVersion() const { return version; }
    uint32_t getStatus() const { return status; }
    // Headers in arrival order per name; names as received.
    const HeaderMap& getHeaders() const { return headers; }
    bool hasContentLength() const { return contentLengthSeen; }
    // The last Content-Length value; 0 without one.
    int64_t getContentLength() const { return contentLength; }
    bool isChunked() const { return chunked; }

private:
    enum class State { StatusLine, Headers, Done };
    void takeStatusLine(const std::string& text);
    void takeHeaderLine(const std::string& text);

    State state = State::StatusLine;
    std::string pending;
    std::size_t headBytes = 0;
    std::string version;
    uint32_t status = 0;
    HeaderMap headers;
    bool contentLengthSeen = false;
    int64_t contentLength = 0;
    bool chunked = false;
};

}  // namespace tov_shared
