/*
 * Builds a request with a state machine: consume looks at state_ to decide which bytes may come
 * next, stores the byte in the method, the URI, the version numbers or the last header, and moves
 * state_ on. The text so far lives in the request and the position in state_, so input may be
 * split at any byte, provided every call gets the same request. A byte that does not fit the state
 * gives bad, and nothing sets state_ back to the start.
 */
#include "server/RequestParser.h"

namespace http {
namespace server {

namespace {

// What a method or a header name may consist of: printable ASCII without separators. is_char turns
// away negative values, so bytes from 0x80 up never pass.
bool isToken(int c) {
    return request_parser::is_char(c) && !request_parser::is_ctl(c) && !request_parser::is_tspecial(c);
}

}  // namespace

bool request_parser::is_char(int c) { return c >= 0 && c <= 127; }

bool request_parser::is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool request_parser::is_tspecial(int c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
        case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ':
        case '\t':
            return true;
        default:
            return false;
    }
}

bool request_parser::is_digit(int c) { return c >= '0' && c <= '9'; }

request_parser::result_type request_parser::consume(request& req, char input) {
    // Signed widening: bytes 0x80..0xFF are negative, neither char nor ctl.
    const int c = static_cast<int>(static_cast<signed char>(input));
    switch (state_) {
        case method_start:
            if (!isToken(c)) return bad;
            state_ = method;
            req.method.push_back(input);
            return indeterminate;
        case method:
            if (c == ' ') {
                state_ = uri;
                return indeterminate;
            }
            if (!isToken(c)) return bad;
            req.method.push_back(input);
            return indeterminate;
        // A second space right after the method leaves the URI empty and still parses. Bytes from
        // 0x80 up are stored as they come, since a negative value is no control character.
        case uri:
            if (c == ' ') {
                state_ = http_version_h;
                return indeterminate;
            }
            if (is_ctl(c)) return bad;
            req.uri.push_back(input);
            return indeterminate;
        case http_version_h:
            if (c != 'H') return bad;
            state_ = http_version_t_1;
            return indeterminate;
        case http_version_t_1:
            if (c != 'T') return bad;
            state_ = http_version_t_2;
            return indeterminate;
        case http_version_t_2:
            if (c != 'T') return bad;
            state_ = http_version_p;
            return indeterminate;
        case http_version_p:
            if (c != 'P') return bad;
            state_ = http_version_slash;
            return indeterminate;
        case http_version_slash:
            if (c != '/') return bad;
            req.http_version_major = 0;
            req.http_version_minor = 0;
            state_ = http_version_major_start;
            return indeterminate;
        // Both states share the digit code, but only the second accepts the dot, so at least one
        // digit must come first. For "12" the value goes 0, 1, 12; from 100000 on, further digits
        // are read and dropped, which keeps it below 1000000.
        case http_version_major_start:
        case http_version_major:
            if (state_ == http_version_major && c == '.') {
                state_ = http_version_minor_start;
                return indeterminate;
            }
            if (!is_digit(c)) return bad;
            // Saturates instead of overflowing on an endless digit run.
            if (req.http_version_major < 100000) req.http_version_major = req.http_version_major * 10 + c - '0';
            state_ = http_version_major;
            return indeterminate;
        case http_version_minor_start:
        case http_version_minor:
            if (state_ == http_version_minor && c == '\r') {
                state_ = expecting_newline_1;
                return indeterminate;
            }
            if (!is_digit(c)) return bad;
            if (req.http_version_minor < 100000) req.http_version_minor = req.http_version_minor * 10 + c - '0';
            state_ = http_version_minor;
            return indeterminate;
        case expecting_newline_1:
            if (c != '\n') return bad;
            state_ = header_line_start;
            return indeterminate;
        // CR begins the closing empty line, a blank continues the previous header's value, and
        // anything else must start a new name. The test for an earlier header keeps header_lws
        // from calling back() on an empty list; a blank before the first header falls through to
        // isToken and is bad.
        case header_line_start:
            if (c == '\r') {
                state_ = expecting_newline_3;
                return indeterminate;
            }
            if (!req.headers.empty() && (c == ' ' || c == '\t')) {
                state_ = header_lws;
                return indeterminate;
            }
            if (!isToken(c)) return bad;
            req.headers.push_back(header());
            req.headers.back().name.push_back(input);
            state_ = header_name;
            return indeterminate;
        // Leading blanks of a continuation are dropped and the rest is appended with nothing
        // between: "a: x" continued by " y" gives "xy".
        case header_lws:
            if (c == '\r') {
                state_ = expecting_newline_2;
                return indeterminate;
            }
            if (c == ' ' || c == '\t') return indeterminate;
            if (is_ctl(c)) return bad;
            state_ = header_value;
            req.headers.back().value.push_back(input);
            return indeterminate;
        case header_name:
            if (c == ':') {
                state_ = space_before_header_value;
                return indeterminate;
            }
            if (!isToken(c)) return bad;
            req.headers.back().name.push_back(input);
            return indeterminate;
        // Exactly one space is required and dropped: "a:b" is bad, and a second space becomes part
        // of the value.
        case space_before_header_value:
            if (c != ' ') return bad;
            state_ = header_value;
            return indeterminate;
        case header_value:
            if (c == '\r') {
                state_ = expecting_newline_2;
                return indeterminate;
            }
            if (is_ctl(c)) return bad;
            req.headers.back().value.push_back(input);
            return indeterminate;
        case expecting_newline_2:
            if (c != '\n') return bad;
            state_ = header_line_start;
            return indeterminate;
        case expecting_newline_3:
            return c == '\n' ? good : bad;
        default:
            return bad;
    }
}

}  // namespace server
}  // namespace http
