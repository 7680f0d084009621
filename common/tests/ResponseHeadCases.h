// Response heads and what the one head parser makes of them; shared by the
// tests of the parser and of its callers (the CONNECT exchange, the plain
// reader), so all three are held to the same rule.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/HTTPResponseHead.h"

namespace tov_shared {
namespace testing_support {

// In a case with an error, the fields after it hold only fillers: status 0, length -1, not chunked
// and no headers.
struct HeadCase {
    const char* name;
    std::string head;     // ends with the blank line unless the case fails
    const char* error;    // expected io_exception text start, nullptr: parses
    uint32_t status;
    int64_t contentLength;  // -1: none announced
    bool chunked;
    // Each name goes with its values in order of arrival, and is spelt as in the head, so
    // content-LENGTH keeps its mixed case.
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // a subset
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in HeadCase's namespace.
// Without it a failure would print the raw bytes of the case.
inline void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// The table is built at the first call, so suites may use it while they are registered during
// static initialisation. It lives until the program ends, which keeps references to its cases
// valid.
inline const std::vector<HeadCase>& headCases() {
    // The numbers sit at the limits: 99999999999 is above 4294967295, the most 32 bits hold, and
    // 9223372036854775808 is 2^63, one more than int64_t holds. The two oversized cases use a
    // filler of maxHeadSize characters, so with the text before it they pass the limit whatever
    // its value.
    static const std::vector<HeadCase> cases = {
        {"Plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\n", nullptr, 200, 5,
         false, {{"Server", {"x"}}}},
        {"BareLineFeeds", "HTTP/1.0 200 OK\nA: b\n\n", nullptr, 200, -1, false, {{"A", {"b"}}}},
        {"NoReason", "HTTP/1.1 204\r\n\r\n", nullptr, 204, -1, false, {}},
        {"LineWithoutColonIsNameAndValue", "HTTP/1.1 200 OK\r\nWeird line\r\n\r\n", nullptr, 200, -1,
         false, {{"Weird line", {"Weird line"}}}},
        {"EmptyValueKeptAndParsingGoesOn", "HTTP/1.1 200 OK\r\nX-Empty:\r\nA: b\r\n\r\n", nullptr, 200,
         -1, false, {{"X-Empty", {""}}, {"A", {"b"}}}},
        {"RepeatedHeaderKeepsOrder", "HTTP/1.1 407 Auth\r\nP: one\r\nP: two\r\n\r\n", nullptr, 407, -1,
         false, {{"P", {"one", "two"}}}},
        {"MixedCaseLengthOver32Bits", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 99999999999\r\n\r\n",
         nullptr, 200, 99999999999LL, false, {{"content-LENGTH", {"99999999999"}}}},
        {"LengthWithPlus", "HTTP/1.1 200 OK\r\nContent-Length: +7\r\n\r\n", nullptr, 200, 7, false, {}},
        {"ChunkedLast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", nullptr, 200,
         -1, true, {}},
        {"ChunkedNotLast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", nullptr, 200,
         -1, false, {}},
        {"LengthOverflows", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
         "HTTP header read failed: invalid Content-Length", 0, -1, false, {}},
        {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
         "HTTP header read failed: invalid Content-Length", 0, -1, false, {}},
        {"LengthWithLetters", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n",
         "HTTP header read failed: invalid Content-Length", 0, -1, false, {}},
        {"NotHttp", "FTP/1.0 200 OK\r\n\r\n", "Not an HTTP response: FTP/1.0", 0, -1, false, {}},
        {"StatusNotANumber", "HTTP/1.1 abc\r\n\r\n", "Not an HTTP response: HTTP/1.1", 0, -1, false,
         {}},
        {"StatusLineTooLong", "HTTP/1.1 200 " + std::string(HTTPResponseHead::maxHeadSize, 'r'),
         "HTTP status read failed: status line too long", 0, -1, false, {}},
        {"HeadTooLarge",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(HTTPResponseHead::maxHeadSize, 'b') + "\r\n\r\n",
         "HTTP header read failed: header block too large", 0, -1, false, {}},
    };
    return cases;
}

}  // namespace testing_support
}  // namespace tov_shared
