// Requests of the administration server from any peer: the parser fed whole
// and fed in two pieces gives the same result and fields; URL decoding, the
// parameter split and the routing of a parsed request never fail hard.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "server/Reply.h"
#include "server/RequestHandler.h"
#include "server/RequestParser.h"

using namespace http::server;

namespace {

request_parser::result_type feed(request_parser& parser, request& req, const char* begin, const char* end,
                                 const char*& next) {
    return parser.parse(req, begin, end, next);
}

bool same(const request& a, const request& b) {
    if (a.method != b.method || a.uri != b.uri || a.http_version_major != b.http_version_major ||
        a.http_version_minor != b.http_version_minor || a.headers.size() != b.headers.size())
        return false;
    for (size_t i = 0; i < a.headers.size(); ++i)
        if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;

    request_parser whole;
    request one;
    const char* next = text;
    const request_parser::result_type result = feed(whole, one, text, end, next);

    const size_t half = size / 2;
    request_parser split;
    request two;
    const char* next2 = text;
    request_parser::result_type second = feed(split, two, text, text + half, next2);
    if (second == request_parser::indeterminate) second = feed(split, two, text + half, end, next2);
    FUZZ_CHECK(result == second);
    FUZZ_CHECK(next == next2);
    FUZZ_CHECK(same(one, two));

    const std::string input(text, size);
    std::string decoded;
    request_handler::url_decode(input, decoded);
    FUZZ_CHECK(decoded.size() <= input.size());
    (void)request_command::parse_parameters(input);

    if (result == request_parser::good) {
        static request_handler handler("/nonexistent-fuzz-root");
        // No name lookups of the machine: a Host name is simply not its own.
        static const bool named =
            (handler.set_own_host_names([] { return std::vector<std::string>{"agent.fuzz"}; }), true);
        (void)named;
        one.peer_address = "192.0.2.1";
        // A PAM check takes seconds: credentials stay out of the routing.
        for (header& h : one.headers)
            if (h.name.size() == 13) h.name = "X-Fuzz-Header";
        reply rep;
        handler.handle_request(one, rep);
        (void)rep.to_string();
    }
    return 0;
}
