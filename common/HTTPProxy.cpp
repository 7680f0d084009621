/*
 * Drives one CONNECT exchange as alternating turns: request() builds the text and resets the
 * per-answer fields, and feed() gathers bytes until a head, and for a 407 its body, is whole. A
 * complete 407 goes through answer(), which on the first one lets processProxyAuthenticate() turn
 * a challenge into a header line. That line reaches the next request only through the process-wide
 * cache, which request() reads before falling back to Basic. The buffer outlives each turn, while
 * the challenge count and the tried flag last as long as the object.
 */
#include "HTTPProxy.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <mutex>

#include "Base64.h"
#include "Exceptions.h"
#include "Utilities.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

// The wire vocabulary of the exchange.
const char* const kAuthenticate = "Proxy-Authenticate";
const char* const kAuthorizationPrefix = "Proxy-Authorization: ";
// A 407 body is read to its Content-Length, up to this many bytes.
const uint64_t kMaxBody = 1 << 20;

// Guards the map below, which objects on different threads share. It is not recursive, so code
// holding it must not call cachedHeader(), setCachedHeader() or clearCache().
std::mutex cacheLock;
std::map<std::string, std::string>& headerCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

// A challenge's scheme, for the log: its parameters carry the nonce.
std::string schemeOf(const std::string& challenge) { return challenge.substr(0, challenge.find(' ')); }

}  // namespace

HTTPProxy::HTTPProxy(const std::string& proxyHost, int32_t proxyPort,
                     const std::string& targetHost, int32_t targetPort, const std::string& user,
                     const std::string& password)
    : proxyHost(proxyHost),
      proxyPort(proxyPort),
      targetHost(targetHost),
      targetPort(targetPort),
      user(user),
      password(password) {}

// The line feeds keep neighbouring fields apart: without them host "a1" with port 28 and host "a"
// with port 128 would both begin "a128".
std::string HTTPProxy::cacheKey() const {
    return proxyHost + '\n' + std::to_string(proxyPort) + '\n' + user + '\n' + password;
}

std::string HTTPProxy::cachedHeader() const {
    std::lock_guard<std::mutex> lock(cacheLock);
    auto found = headerCache().find(cacheKey());
    return found == headerCache().end() ? std::string() : found->second;
}

// An empty header removes the entry, so the cache holds no empty lines and an empty result from
// cachedHeader() means that nothing is stored.
void HTTPProxy::setCachedHeader(const std::string& header) const {
    std::lock_guard<std::mutex> lock(cacheLock);
    if (header.empty())
        headerCache().erase(cacheKey());
    else
        headerCache()[cacheKey()] = header;
}

void HTTPProxy::clearCache() {
    std::lock_guard<std::mutex> lock(cacheLock);
    headerCache().clear();
}

// User "user" with password "pass" gives "Proxy-Authorization: Basic dXNlcjpwYXNz". The result is
// a header line without its line end, the form the cache also holds; request() adds the CR LF.
std::string HTTPProxy::basicProxyAuthorization() const {
    if (user.empty()) return std::string();
    std::string encoded;
    const std::string pair = user + ":" + password;
    base64Encode(pair.data(), pair.size(), encoded, true);
    return std::string(kAuthorizationPrefix) + "Basic " + encoded;
}

std::string HTTPProxy::request() {
    ZLOG_DEBUG1 << "Connecting to HTTP proxy server";
    // Keep-Alive asks the proxy to leave the connection open after a 407, since the next request
    // is meant for the same connection.
    std::string text = "CONNECT " + targetHost + ":" + std::to_string(targetPort) +
                       " HTTP/1.0\r\nConnection: Keep-Alive\r\n";
    // Logged before the authorization line is appended, so the credentials stay out of the log.
    ZLOG_DEBUG1 << "Sending HTTP proxy command: " << boost::algorithm::trim_copy(text);
    std::string auth = cachedHeader();
    if (auth.empty()) auth = basicProxyAuthorization();
    if (!auth.empty()) text += auth + "\r\n";
    text += "\r\n";
    // A new answer follows.
    headRead = false;
    head.reset();
    status = 0;
    contentLength = 0;
    content.clear();
    return text;
}

// Returns false until the head is whole. Only the bytes the parser consumed leave the buffer, so
// what remains afterwards is the start of the body.
bool HTTPProxy::readHead() {
    std::size_t consumed = 0;
    bool whole = false;
    try {
        whole = head.feed(buffer.data(), buffer.size(), consumed);
    } catch (const io_exception& e) {
        throw io_exception(std::string("HTTP proxy status read failed: ") + e.what());
    }
    buffer.erase(0, consumed);
    if (!whole) return false;
    status = head.getStatus();
    // Without a Content-Length the body counts as empty, and a 407 is then answered as soon as its
    // head is read.
    contentLength = head.hasContentLength() ? static_cast<uint64_t>(head.getContentLength()) : 0;
    // Values are appended, not replaced: after several answers getHeaders() holds the values of
    // them all.
    for (const auto& entry : head.getHeaders())
        headers[entry.first].insert(headers[entry.first].end(), entry.second.begin(),
                                    entry.second.end());
    headRead = true;
    ZLOG_DEBUG1 << "Connect to proxy server, status=" << status;
    return true;
}

// With a Content-Length of 10 and 4 body bytes received, this returns false with send empty; once
// the other 6 arrive, the body is cut from the buffer and send is filled. The result is still
// false then, because the tunnel is not open yet.
bool HTTPProxy::feed(const char* data, std::size_t length, std::string& send) {
    send.clear();
    buffer.append(data, length);
    if (!headRead && !readHead()) return false;
    if (status == 200) {
        if (!buffer.empty()) throw io_exception("HTTP proxy sent data before the tunnel was used");
        return true;
    }
    if (status != 407)
        throw io_exception("HTTP proxy response returned with status code: " +
                           std::to_string(status));
    // Tested on the announced length, before waiting for the body, so an oversized one is refused
    // without being collected.
    if (contentLength > kMaxBody) throw io_exception("HTTP proxy content read failed: body too long");
    if (buffer.size() < contentLength) return false;
    content = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);
    answer(send);
    return false;
}

// After a 407 has been answered, request() has cleared headRead, so a close at that point returns
// false instead of answering the same 407 twice.
bool HTTPProxy::finish(std::string& send) {
    send.clear();
    // Only a 407 whose body the proxy cut short is still answered.
    if (!headRead || status != 407) return false;
    content = buffer;
    buffer.clear();
    answer(send);
    return !send.empty();
}

void HTTPProxy::answer(std::string& send) {
    // This 407 refuses whatever the last request carried.
    setCachedHeader(std::string());
    // The count rises before the test: the first three 407 answers pass and a fourth throws.
    if (++challenges > MAX_CHALLENGES)
        throw io_exception("HTTP proxy authenticate failed with stored credentials");
    if (!proxyAuthTried) {
        proxyAuthTried = true;
        send = answerProxyChallenge();
        return;
    }
    ZLOG_DEBUG1 << "Generating new proxy request with authentication";
    // Challenges are evaluated once per object. For a later 407 the cache entry was just erased,
    // so request() falls back to the Basic line, or to none without a user.
    send = request();
}

std::string HTTPProxy::answerProxyChallenge() {
    std::list<std::string> values;
    // Header names are compared without regard to case, so values stored under different spellings
    // end up in one list.
    for (const auto& header : headers)
        if (boost::iequals(header.first, kAuthenticate))
            values.insert(values.end(), header.second.begin(), header.second.end());
    // The first supported scheme wins: with "Negotiate", "Digest ..." and "Basic ..." in that
    // order, the first is passed over, Digest is used and Basic is not looked at.
    for (const std::string& value : values) {
        if (processProxyAuthenticate(value)) {
            ZLOG_DEBUG1 << "Generating new proxy request with authentication method: " << schemeOf(value);
            return request();
        }
    }
    throw io_exception("HTTP proxy authenticate unsupported type: " +
                       (values.empty() ? std::string() : values.front()));
}

// For example, realm="a,b", stale, qop=auth yields realm as a,b and qop as auth; stale has no
// value and is dropped. A repeated name keeps its last value.
std::map<std::string, std::string> HTTPProxy::parseAuthParameters(const std::string& text) {
    std::map<std::string, std::string> params;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t nameStart = i;
        while (i < n && text[i] != '=' && text[i] != ',') ++i;
        std::string name = boost::algorithm::trim_copy(text.substr(nameStart, i - nameStart));
        if (i >= n || text[i] == ',') continue;  // a token without a value
        ++i;                                     // '='
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        if (i < n && text[i] == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (text[i] == '\\' && i + 1 < n) ++i;
                value += text[i];
            }
            // An unterminated quote runs to the end of the text and its value is kept. After a
            // closing quote, anything before the next comma is ignored.
            if (i < n) ++i;  // closing quote
            while (i < n && text[i] != ',') ++i;
        } else {
            const std::size_t valueStart = i;
            while (i < n && text[i] != ',') ++i;
            value = boost::algorithm::trim_copy(text.substr(valueStart, i - valueStart));
        }
        if (!name.empty()) {
            // The nonce is what the next request's digest answers.
            if (!boost::iequals(name, "nonce")) ZLOG_TRACE << "Authentication Token: " << name << " = " << value;
            params[name] = value;
        }
    }
    return params;
}

// On success the header is left in the cache for request() to pick up. The content must be set
// beforehand, because the Digest branch passes it on as the body.
bool HTTPProxy::processProxyAuthenticate(const std::string& value) {
    if (value.empty())
        throw io_exception("HTTP proxy authenticate request without appropriate header");
    // The entry must be empty on entry; within the exchange answer() erases it first.
    if (!cachedHeader().empty())
        throw io_exception("HTTP proxy authenticate failed with stored credentials");
    if (content.size() != contentLength)
        ZLOG_WARNING << "Content read=" << content.size() << " bytes but expected length="
                     << contentLength << " bytes";
    ZLOG_DEBUG1 << "Processing proxy authenticate request: " << schemeOf(value);
    const std::size_t space = value.find(' ');
    const std::string scheme = value.substr(0, space);
    std::map<std::string, std::string> params =
        parseAuthParameters(space == std::string::npos ? std::string() : value.substr(space + 1));
    if (boost::iequals(scheme, "Basic")) {
        if (user.empty()) throw io_exception("HTTP proxy authenticate credentials not set");
        setCachedHeader(basicProxyAuthorization());
        return true;
    }
    if (!boost::iequals(scheme, "Digest")) return false;
    if (user.empty()) throw io_exception("HTTP proxy authenticate credentials not set");
    // Challenge values are copied into the next request's header line: a
    // line break there would let the proxy's answer write request lines.
    for (const auto& param : params)
        if (param.second.find_first_of("\r\n") != std::string::npos)
            throw io_exception("HTTP proxy authenticate challenge holds a line break: " + param.first);
    // Set after parsing, so a challenge parameter with one of these names is overwritten by the
    // object's own value.
    params["user"] = user;
    params["password"] = password;
    params["uri"] = targetHost + ":" + std::to_string(targetPort);
    params["body"] = content;
    const std::string response = Utilities::digestAuthorization(params);
    const std::string qops = params["qops"];
    std::string header = std::string(kAuthorizationPrefix) + "Digest username=\"" +
                         params["user"] + "\", realm=\"" + params["realm"] + "\", nonce=\"" +
                         params["nonce"] + "\", uri=\"" + params["uri"] + "\"";
    if (!qops.empty())
        header += ", qop=" + qops + ", nc=" + params["counter"] + ", cnonce=\"" +
                  params["cnonce"] + "\"";
    header += ", response=\"" + response + "\"";
    // Looking up a missing name yields an empty string: an absent opaque is left out, while an
    // absent realm is still sent as realm="".
    if (!params["opaque"].empty()) header += ", opaque=\"" + params["opaque"] + "\"";
    setCachedHeader(header);
    return true;
}

}  // namespace tov_shared
