// One blocking HTTP/1.1 exchange over plain TCP (never TLS, never a proxy):
// a GET, or a POST when a body is given. The response is read until the
// server closes the connection; its head ends at "\r\n\r\n". Serves the
// UPnP content client.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <sstream>
#include <string>

#include "HTTPResponseHead.h"
#include "URL.h"

namespace tov_shared {

class SimpleHTTPReader {
public:
    using HeaderMap = std::map<std::string, std::list<std::string>>;

    SimpleHTTPReader(const URL& url, const HeaderMap& headers, const std::string& body);
    SimpleHTTPReader(const URL& url, const HeaderMap& headers);
    ~SimpleHTTPReader();
    SimpleHTTPReader(const SimpleHTTPReader&) = delete;
    SimpleHTTPReader& operator=(const SimpleHTTPReader&) = delete;

    // Each read and write of the exchange waits at most this long; 0 or
    // less: without limit.
    void setTimeout(int64_t milliseconds) { timeout = milliseconds; }
    // The whole exchange (connect, request, response) ends within this long
    // of read's start, however the peer spaces its bytes; 0 or less (the
    // default): no bound beyond the time-out of each wait.
    void setDeadline(int64_t milliseconds) { deadline = milliseconds; }
    void setOutputFile(const std::string& path) { outputFile = path; }
    // Largest body accepted, in bytes; 0 (the default) accepts any size. A
    // longer body fails the read.
    void setMaxBodySize(int64_t bytes) { maxBodySize = bytes; }

    // True when a 2xx response was read to its end: the server closed the
    // connection and, when a Content-Length was given, at least that many
    // body bytes arrived. Raises nothing.
    bool read(const std::string& targetSuffix);

    uint32_t getStatusCode() const { return statusCode; }
    int64_t getContentLength() const { return contentLength; }
    std::stringstream& getResponse() { return response; }
    const HeaderMap& getHeaders() const { return responseHeaders; }

    // Largest response head (status line and header block) accepted; the
    // head is read by HTTPResponseHead.
    static const std::size_t maxHeadSize = HTTPResponseHead::maxHeadSize;

    // The request as sent for the given suffix (no I/O).
    std::string requestText(const std::string& targetSuffix) const;

private:
    void init(const URL& url, const HeaderMap& headers, const std::string& body);

    URL url;
    uint32_t statusCode = 0;
    int64_t contentLength = 0;
    int64_t timeout = 30000;
    int64_t deadline = 0;
    std::stringstream response;
    HeaderMap responseHeaders;
    HeaderMap requestHeaders;
    std::string body;
    std::string outputFile;
    bool contentLengthSeen = false;
    int64_t maxBodySize = 0;
};

}  // namespace tov_shared
