// The request parser's dialect, the stock replies and their serialisation,
// URL decoding and the parameter split of command requests.
#include <gtest/gtest.h>

#include <string>

#include "server/Reply.h"
#include "server/RequestHandler.h"
#include "server/RequestParser.h"

using namespace http::server;

namespace {

// Text goes through the parser byte by byte in parse(), which returns the verdict, the request
// filled so far and the number of bytes used; the parser tests read nothing else. The other tests
// call the reply, decoding and command-path functions directly. They need no listener and share no
// state, so their order doesn't matter. Expected values are whole strings where possible, which
// fixes header order and spacing as well as content.
struct ParseResult {
    request_parser::result_type result;
    request req;
    size_t consumed;
};

// Stops at the first verdict, so a parser that has said good or bad is never fed again. Text that
// ends too early, or is empty, leaves the initial indeterminate in place.
ParseResult parse(const std::string& text) {
    request_parser parser;
    ParseResult out{request_parser::indeterminate, request(), 0};
    for (char c : text) {
        // Counted before the byte is judged, so the byte that decides the result is included.
        ++out.consumed;
        out.result = parser.consume(out.req, c);
        if (out.result != request_parser::indeterminate) break;
    }
    return out;
}

struct ParserCase {
    const char* name;
    std::string text;
    request_parser::result_type result;
};

class ParserTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserTest, ResultOfTheDialect) {
    EXPECT_EQ(GetParam().result, parse(GetParam().text).result) << GetParam().name;
}

// Most rows break one detail of a valid request, so a wrong result names the rule. Bytes above
// 0x7F pass in the target and in header values but not in the method or a header name. In a new
// row, a \x escape takes in all hex digits that follow it, so split the literal if the next
// character is one.
const ParserCase PARSER_CASES[] = {
    {"Minimal", "GET / HTTP/1.0\r\n\r\n", request_parser::good},
    {"TwoSpacesBeforeTarget", "GET  / HTTP/1.0\r\n\r\n", request_parser::bad},
    {"LowerCaseVersion", "GET / http/1.1\r\n\r\n", request_parser::bad},
    {"BareNewlineAfterRequestLine", "GET / HTTP/1.0\n\r\n", request_parser::bad},
    {"BareNewlineAfterHeader", "GET / HTTP/1.0\r\nA: b\n\r\n", request_parser::bad},
    {"NoSpaceAfterColon", "GET / HTTP/1.0\r\nA:b\r\n\r\n", request_parser::bad},
    {"TabInValue", "GET / HTTP/1.0\r\nA: b\tc\r\n\r\n", request_parser::bad},
    {"ContinuationWithTabs", "GET / HTTP/1.0\r\nA: b\r\n \t c\r\n\r\n", request_parser::good},
    {"SpaceBeforeFirstHeader", "GET / HTTP/1.0\r\n A: b\r\n\r\n", request_parser::bad},
    {"HighBytesInTarget", "GET /\xC3\xA9 HTTP/1.0\r\nA: \xC3\xA9\r\n\r\n", request_parser::good},
    {"HighByteInMethod", "G\xC3T / HTTP/1.0\r\n\r\n", request_parser::bad},
    {"HighByteInHeaderName", "GET / HTTP/1.0\r\n\xC3: b\r\n\r\n", request_parser::bad},
    {"ControlInTarget", "GET /\x01 HTTP/1.0\r\n\r\n", request_parser::bad},
    {"NoDigitAfterPoint", "GET / HTTP/1.\r\n\r\n", request_parser::bad},
    {"Incomplete", "GET / HTTP/1.0\r\nA: b\r\n", request_parser::indeterminate},
    {"CRWithoutNewlineAtEnd", "GET / HTTP/1.0\r\n\rx", request_parser::bad},
};

INSTANTIATE_TEST_SUITE_P(Dialect, ParserTest, ::testing::ValuesIn(PARSER_CASES),
                         [](const ::testing::TestParamInfo<ParserCase>& info) { return info.param.name; });

TEST(RequestParserTest, FieldsOfAGoodRequest) {
    const ParseResult r = parse("GET /a?b=%20 HTTP/1.10\r\nHost: x\r\nA:  two\r\nA: b\r\n  c\r\n\r\n");
    ASSERT_EQ(request_parser::good, r.result);
    EXPECT_EQ("GET", r.req.method);
    EXPECT_EQ("/a?b=%20", r.req.uri);
    EXPECT_EQ(1, r.req.http_version_major);
    // The digits after the point form one number: "1.10" is minor version 10, not 1.
    EXPECT_EQ(10, r.req.http_version_minor);
    // The two headers named A stay separate entries in the order received, and the folded line
    // joins the second instead of adding a fourth. ASSERT, because the indexing below relies on
    // the size.
    ASSERT_EQ(3u, r.req.headers.size());
    EXPECT_EQ(" two", r.req.headers[1].value);  // the second space is the value's
    EXPECT_EQ("bc", r.req.headers[2].value);    // continuation: no separator
}

TEST(RequestParserTest, BytesAfterTheRequestAreNotConsumed) {
    const std::string text = "GET / HTTP/1.0\r\n\r\nGARBAGE";
    const ParseResult r = parse(text);
    EXPECT_EQ(request_parser::good, r.result);
    // "GARBAGE" has 7 bytes, so reading ended exactly at the blank line's newline.
    EXPECT_EQ(text.size() - 7, r.consumed);
}

TEST(ReplyTest, StockRepliesAndTheirBytes) {
    const reply ok = reply::stock_reply(200);
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
              ok.to_string());
    const reply missing = reply::stock_reply(404);
    const std::string body = "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
    EXPECT_EQ(body, missing.content);
    // The position is part of the check: Content-Length comes first, and its value is the length
    // of the generated body.
    EXPECT_EQ("Content-Length", missing.headers[0].name);
    EXPECT_EQ(std::to_string(body.size()), missing.headers[0].value);
    EXPECT_EQ("<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>",
              reply::stock_reply(204).content);
    // A code outside the table: the 500 line and body.
    const reply teapot = reply::stock_reply(418);
    // The unknown code is replaced in the status line too, so 418 never reaches the client.
    EXPECT_EQ(reply::stock_reply(500).content, teapot.content);
    EXPECT_EQ(0u, teapot.to_string().find("HTTP/1.0 500 Internal Server Error\r\n"));
    // Nothing is filled in during serialisation: without headers the blank line follows the status
    // line at once, and no Content-Length appears.
    reply bare;
    bare.status = 501;
    bare.content = "x";
    EXPECT_EQ("HTTP/1.0 501 Not Implemented\r\n\r\nx", bare.to_string());
}

TEST(UrlDecodeTest, EscapesPlusAndFailures) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"a%20b+c", true, "a b c"}, {"%2e%2E", true, ".."}, {"%41%", false, "A"},
        {"%4", false, ""},          {"%zz", false, ""},      {"plain", true, "plain"},
    };
    for (const Case& c : cases) {
        // Starts non-empty to show that the output is replaced and not appended to, even on
        // failure: "%4" must leave "" and "%41%" the "A" decoded before the broken escape.
        std::string out = "junk";
        EXPECT_EQ(c.ok, request_handler::url_decode(c.in, out)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
    }
}

// Splitting works on the raw text, so the %26 in v becomes an "&" inside the value and not a
// separator. The second cmd replaces the first and keeps its capitals.
TEST(ParseParametersTest, SplitBeforeDecodingAndLaterWins) {
    const parameter_map p =
        request_command::parse_parameters("?cmd=status&v=a%26b&flag&=skipped&cmd=STATUS&%zz=1&n=%4");
    EXPECT_EQ("STATUS", p.at("cmd"));
    EXPECT_EQ("a&b", p.at("v"));
    EXPECT_EQ("", p.at("flag"));
    // Neither "=skipped" nor "%zz=1", whose name doesn't decode, may leave an entry under an empty
    // name.
    EXPECT_EQ(0u, p.count(""));
    EXPECT_EQ("", p.at("n"));  // what decoded before the failure
    // A rest that starts with "&" is not split again.
    const parameter_map q = request_command::parse_parameters("cmd=status&&x=1&y=2");
    // After "cmd=status" the rest is "&x=1&y=2". It is cut at its first "=", giving the name "&x"
    // and the value "1&y=2", hence two entries in all.
    EXPECT_EQ("1&y=2", q.at("&x"));
    EXPECT_EQ(2u, q.size());
}

// Command paths lose the leading slash, and an escaped question mark right before the command is
// restored, so both spellings compare equal afterwards. A document path keeps its slash.
TEST(NormaliseTest, TheFourRules) {
    EXPECT_EQ("?cmd=x", normalise_command_path("/?cmd=x"));
    EXPECT_EQ("secure/?cmd=x", normalise_command_path("/secure/?cmd=x"));
    EXPECT_EQ("?cmd=x", normalise_command_path("/%3Fcmd=x"));
    EXPECT_EQ("secure/?cmd=x", normalise_command_path("/secure/%3Fcmd=x"));
    EXPECT_EQ("/index.html", normalise_command_path("/index.html"));
}

}  // namespace
