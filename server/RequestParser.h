// The incremental parser of the server's request dialect: one request line
// and its headers up to the empty line, fed one byte at a time. Never
// touches a socket. One parser per connection, never reused.
#pragma once

#include "server/Request.h"

namespace http {
namespace server {

class request_parser {
public:
    enum result_type { bad = 0, good = 1, indeterminate = 2 };

    // Advances by one byte, appending to req; good once the empty line after
    // the headers is complete.
    result_type consume(request& req, char input);

    // Feeds [begin, end) until a result other than indeterminate; where it
    // stopped in next.
    template <typename Iterator>
    result_type parse(request& req, Iterator begin, Iterator end, Iterator& next) {
        while (begin != end) {
            const result_type result = consume(req, *begin++);
            if (result != indeterminate) {
                next = begin;
                return result;
            }
        }
        next = begin;
        return indeterminate;
    }

    static bool is_char(int c);
    static bool is_ctl(int c);
    static bool is_tspecial(int c);
    static bool is_digit(int c);

private:
    enum state {
        method_start = 0,
        method,
        uri,
        http_version_h,
        http_version_t_1,
        http_version_t_2,
        http_version_p,
        http_version_slash,
        http_version_major_start,
        http_version_major,
        http_version_minor_start,
        http_version_minor,
        expecting_newline_1,
        header_line_start,
        header_lws,
        header_name,
        space_before_header_value,
        header_value,
        expecting_newline_2,
        expecting_newline_3
    };
    int state_ = method_start;
};

}  // namespace server
}  // namespace http
