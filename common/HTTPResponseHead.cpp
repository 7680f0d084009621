/*
 * Turns the raw bytes of a response head into a version, status, header map and body-length facts.
 * feed cuts its input at each newline and gathers an unfinished line in pending, so a head may
 * arrive in pieces of any size. The state field sends the first complete line to takeStatusLine
 * and later ones to takeHeaderLine, until an empty line sets Done. A thrown io_exception leaves
 * the fields as far as they got, so call reset before feeding another response.
 */
#include "HTTPResponseHead.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <limits>

#include "Exceptions.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

const char* const kContentLength = "content-length";
const char* const kTransferEncoding = "transfer-encoding";
const char* const kChunked = "chunked";

// Text made up only of whitespace gives an empty string, which takeHeaderLine relies on to spot
// the end of the head.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Writes value only on success; an empty text or a lone "+" is refused.
bool parseLength(const std::string& text, int64_t& value) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    if (i == text.size()) return false;
    const int64_t limit = std::numeric_limits<int64_t>::max();
    int64_t result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const int digit = text[i] - '0';
        // Tested before multiplying, so result cannot overflow: after 922337203685477580 a digit 7
        // still fits, while an 8 lowers the bound to 922337203685477579 and is refused.
        if (result > (limit - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The last coding of a Transfer-Encoding list is the one applied last.
bool lastCodingIsChunked(const std::string& value) {
    const std::size_t comma = value.rfind(',');
    const std::string last = trimmed(comma == std::string::npos ? value : value.substr(comma + 1));
    return boost::algorithm::iequals(last, kChunked);
}

}  // namespace

void HTTPResponseHead::reset() { *this = HTTPResponseHead(); }

// Once Done, a further call takes nothing and returns true with consumed at 0.
bool HTTPResponseHead::feed(const char* data, std::size_t length, std::size_t& consumed) {
    consumed = 0;
    while (state != State::Done && consumed < length) {
        const char* begin = data + consumed;
        const std::size_t left = length - consumed;
        const void* nl = std::memchr(begin, '\n', left);
        const std::size_t take = nl ? static_cast<const char*>(nl) - begin + 1 : left;
        // Checked before the append, so pending stays bounded even if no newline ever comes;
        // newlines count too.
        if (headBytes + take > maxHeadSize) {
            throw io_exception(state == State::StatusLine
                                   ? "HTTP status read failed: status line too long"
                                   : "HTTP header read failed: header block too large");
        }
        headBytes += take;
        consumed += take;
        pending.append(begin, nl ? take - 1 : take);
        if (!nl) break;
        std::string text;
        // Empties pending before the line is parsed, so the next line starts clean.
        text.swap(pending);
        if (state == State::StatusLine)
            takeStatusLine(text);
        else
            takeHeaderLine(text);
    }
    return state == State::Done;
}

void HTTPResponseHead::takeStatusLine(const std::string& text) {
    const std::string line = trimmed(text);
    const std::size_t space = line.find_first_of(" \t");
    version = line.substr(0, space);
    std::size_t at = space == std::string::npos ? line.size() : line.find_first_not_of(" \t", space);
    if (at == std::string::npos) at = line.size();
    // At most nine digits are taken, which keeps the number within uint32_t; a tenth makes
    // codeEnds false and the line is refused. In "HTTP/1.1 200 OK", at is 9 and end is 12.
    std::size_t end = at;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9' && end - at < 9) ++end;
    const bool codeEnds = end == line.size() || line[end] == ' ' || line[end] == '\t';
    if (end == at || !codeEnds || version.compare(0, 5, "HTTP/") != 0)
        throw io_exception("Not an HTTP response: " + version);
    status = static_cast<uint32_t>(std::stoul(line.substr(at, end - at)));
    state = State::Headers;
}

void HTTPResponseHead::takeHeaderLine(const std::string& text) {
    const std::string whole = trimmed(text);
    if (whole.empty()) {
        state = State::Done;
        return;
    }
    std::string name = whole;
    std::string value = whole;
    // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value.
    const std::size_t colon = whole.find(':');
    if (colon != std::string::npos) {
        name = trimmed(whole.substr(0, colon));
        value = trimmed(whole.substr(colon + 1));
    }
    if (boost::algorithm::iequals(name, kContentLength)) {
        int64_t length = 0;
        if (!parseLength(value, length))
            throw io_exception("HTTP header read failed: invalid Content-Length: " + value);
        contentLength = length;
        contentLengthSeen = true;
    } else if (boost::algorithm::iequals(name, kTransferEncoding)) {
        // "gzip, chunked" gives true, "chunked, gzip" false; a repeated header replaces the
        // earlier answer.
        chunked = lastCodingIsChunked(value);
    }
    // A proxy's challenge is logged by its scheme: its nonce stays out.
    ZLOG_TRACE << "Header: " << name << "="
               << (boost::algorithm::iequals(name, "Proxy-Authenticate") ? value.substr(0, value.find(' ')) : value);
    // Keys are case-sensitive, unlike the comparisons above, so differently cased names get
    // separate entries.
    headers[name].push_back(value);
}

}  // namespace tov_shared
