// The HTTP CONNECT exchange with a proxy, as a state machine that never
// touches a socket: the caller writes what request() and feed() hand out and
// feeds every byte the proxy answers, until feed() reports the tunnel open.
// The answer's head is read by HTTPResponseHead. A 407 is answered with
// Basic or Digest credentials (a Digest challenge value holding CR or LF is
// refused); only the configured
// proxy credentials are ever sent. The Proxy-Authorization line that worked
// is cached process-wide per proxy and credentials, so later connections
// send it first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "HTTPResponseHead.h"

namespace tov_shared {

class HTTPProxy {
public:
    using HeaderMap = std::map<std::string, std::list<std::string>>;

    // At most this many 407 answers on one connection, then a failure.
    static constexpr int MAX_CHALLENGES = 3;

    HTTPProxy(const std::string& proxyHost, int32_t proxyPort, const std::string& targetHost,
              int32_t targetPort, const std::string& user, const std::string& password);

    // The CONNECT request to write first.
    std::string request();
    // Takes the proxy's answer bytes. True when the tunnel stands (200).
    // Otherwise, when send is not empty, it is the next request to write;
    // when empty, more answer bytes are needed. Failures throw io_exception
    // with the texts of the exchange.
    bool feed(const char* data, std::size_t length, std::string& send);

    // The proxy closed its side: a 407 whose body was cut short is answered
    // with what arrived. True when send holds the next request.
    bool finish(std::string& send);

    uint32_t getStatus() const { return status; }
    const HeaderMap& getHeaders() const { return headers; }

    // "Proxy-Authorization: Basic ..." or empty without a user.
    std::string basicProxyAuthorization() const;
    // One Proxy-Authenticate value to the cached header; false for a scheme
    // other than Basic and Digest.
    bool processProxyAuthenticate(const std::string& value);
    // name=value pairs after the scheme; quoted values may hold ',' and '='.
    static std::map<std::string, std::string> parseAuthParameters(const std::string& text);

    static void clearCache();

private:
    bool readHead();
    // Answers the complete 407 in content: send is the next request.
    void answer(std::string& send);
    std::string answerProxyChallenge();
    std::string cacheKey() const;
    std::string cachedHeader() const;
    void setCachedHeader(const std::string& header) const;

    std::string proxyHost;
    int32_t proxyPort;
    std::string targetHost;
    int32_t targetPort;
    std::string user;
    std::string password;

    std::string buffer;
    bool headRead = false;
    HTTPResponseHead head;
    uint32_t status = 0;
    uint64_t contentLength = 0;
    std::string content;
    HeaderMap headers;
    bool proxyAuthTried = false;
    int challenges = 0;
};

}  // namespace tov_shared
