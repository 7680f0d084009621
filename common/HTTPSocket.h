// One HTTPS client connection to one URL, always over TLS, direct or through
// the process-wide proxy. Every operation blocks: it starts its asynchronous
// steps on the object's private I/O service and runs that service on the
// calling thread, under the object's recursive lock, until no work is left;
// writes run synchronously on the connected socket, under the same lock.
// One object makes one connection; callers create a new object per request.
//
// close() and abortConnect() are the operations meant for another thread:
// close can end a read that a second thread is blocked in, abortConnect a
// connect (its name lookup included, NameResolver.h). A connect is bounded
// by setConnectTimeout. Certificates are verified against the process-wide
// TrustStore. For the SSL proxy type the service's TLS session runs inside
// the proxy's (tunnel); every read and write goes through that inner one.
//
// File map: connection and settings here and in HTTPSocket.cpp; response,
// line and frame reading in HTTPResponse.cpp (heads through
// HTTPResponseHead); the streaming GET in HTTPSocketStream.cpp; requests and
// writes in HTTPRequest.cpp; the proxy negotiations in HTTPSocketProxy.cpp.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <vector>

#include "NameResolver.h"
#include "ProxySettings.h"
#include "URL.h"

namespace tov_shared {

class User;

class HTTPSocket {
public:
    using HeaderMap = std::map<std::string, std::list<std::string>>;

    // owner, when set, is the account the connection works for: connect()
    // switches the thread to the process's own identity and back to the owner.
    HTTPSocket(const URL& url, User* owner);
    ~HTTPSocket();
    HTTPSocket(const HTTPSocket&) = delete;
    HTTPSocket& operator=(const HTTPSocket&) = delete;

    // True when connected (at once when already so). False when no address
    // accepted the connection, the TLS handshake failed, abortConnect ended
    // it or the connect deadline passed; throws io_exception "Error setting
    // up SSL socket" when resolution or the proxy negotiation fails.
    // whileWaiting, when given, runs at most once, on the calling thread
    // inside this call with the process's identity, once the target's TLS
    // handshake has sent its first flight: it fills the wait for the peer's
    // answer. Not run when the connect ends before that handshake. It must
    // not throw.
    bool connect(std::function<void()> whileWaiting = {});
    // Bound on one connect: name resolution, TCP connection, proxy
    // negotiation and TLS handshakes together (default 30 s).
    void setConnectTimeout(int64_t milliseconds) { connectTimeout = milliseconds; }
    // force closes the TCP socket at once; otherwise waits (about 30 s at
    // most) for another thread's I/O to end, then shuts TLS down. A forced
    // close from another thread while connect() runs aborts that connect.
    void close(bool force);
    // From any thread: ends a connect() that is running or still to come,
    // which then answers false; a connected socket is not touched.
    void abortConnect();
    void checkConnection();

    using Parameters = std::map<std::string, std::string>;

    // Request texts (no I/O). Parameter values appear URL-encoded in the
    // query; names as given.
    std::string getRequestText(const HeaderMap& requestHeaders);
    std::string getRequestText();
    std::string postRequestText(const HeaderMap& requestHeaders);
    std::string postRequestText();
    std::string filePostHeader(const std::string& filePath);
    // A negative length sends no Content-Length line.
    std::string binaryPostHeader(const HeaderMap& requestHeaders, const std::string& contentType,
                                 int64_t length);

    // Requests. Given parameters are added to the object's parameters unless
    // the name is already present. The complete forms (get, getBinary, post,
    // upload, finishUpload) read the response and close; a status other than
    // 200 throws io_exception and leaves the connection open.
    int64_t sendGet(Parameters params, HeaderMap requestHeaders);
    int64_t sendGet(Parameters params);
    int64_t sendGet();
    bool get(Parameters params, HeaderMap requestHeaders);
    bool get(Parameters params);
    bool get();
    int64_t getBinary(Parameters params, HeaderMap requestHeaders);
    int64_t getBinary(Parameters params);
    int64_t getBinary();
    int64_t sendPost(Parameters params, std::string filePath, HeaderMap requestHeaders);
    int64_t sendPost(Parameters params, std::string filePath);
    int64_t sendPost(Parameters params);
    int64_t sendPost();
    bool post(Parameters params, std::string filePath, HeaderMap requestHeaders);
    bool post(Parameters params);
    bool post(Parameters params, std::string filePath);
    bool post(Parameters params, HeaderMap requestHeaders);
    bool post();
    int64_t uploadBytes(Parameters params, HeaderMap requestHeaders, std::string contentType,
                        const uint8_t* bytes, int64_t length);
    int64_t upload(Parameters params, HeaderMap requestHeaders, std::string contentType,
                   const uint8_t* bytes, int64_t length);
    // Streaming POST, with HTTP/1.1 chunked coding when chunked is set.
    int64_t beginUpload(bool chunked, Parameters params, HeaderMap requestHeaders,
                        std::string contentType, int64_t length);
    int64_t writeChunk(bool chunked, const uint8_t* bytes, int64_t length);
    int64_t writeData(const uint8_t* bytes, int64_t length);
    void finishUpload(bool chunked);

    // Response reading. Bytes received beyond what a read consumes stay
    // buffered for the next read on the object.
    int64_t readResponse(bool headersOnly, bool binary, uint64_t expectedLength, bool withHeaders,
                         uint64_t binaryThreshold);
    // Status line, headers and the text body until the end of the stream;
    // the status must be 200.
    int64_t read();
    // Optional head, then a binary body into getBinaryContent(); the status
    // is not examined.
    int64_t readBinary(uint64_t expectedLength, bool withHeaders, uint64_t binaryThreshold);
    // Status line and headers only (status 200); 0 on success.
    int64_t readHeaders();
    // Raw bytes as they come: those already buffered, else what one receive
    // brings, at most limit of them into getBinaryContent(); the rest stays
    // buffered. 0 at end of stream, -1 when not connected or on a failed
    // receive.
    int64_t readAvailable(uint64_t limit);

    // ---- Streaming GET (HTTPSocketStream.cpp) ----
    // Takes the body bytes as they arrive; false refuses them and ends the read.
    using BodySink = std::function<bool(const uint8_t* data, std::size_t size)>;
    // Sends a GET with params, reads the head (a status other than 200 throws
    // io_exception as get() does), then hands the body to sink: exactly
    // Content-Length bytes, the decoded chunks of a chunked body, else all
    // bytes until the peer closes. No wait for bytes lasts longer than
    // idleMillis (0: no limit). Returns the body's size, -1 when the request
    // could not be sent. Throws io_exception for a body larger than limit,
    // one cut short, a time-out or a refused piece. Closes the connection.
    int64_t getStream(Parameters params, const BodySink& sink, uint64_t limit, int64_t idleMillis);
    // ---- end of streaming GET ----

    // Largest response head (status line and header block) accepted.
    static const std::size_t maxHeadSize = 65536;
    // Longest line readLine returns and largest text body read() keeps; past
    // them the read fails with io_exception.
    static const std::size_t maxLineSize = 1u << 20;
    static const std::size_t maxTextBodySize = 64u << 20;

    // Raw writes: all bytes, or -1 when not connected or the write failed.
    int64_t write(const uint8_t* data, uint64_t length);
    int64_t write(const std::string& text);
    // One compressed frame (CompressedFrame.h); the write's result.
    int64_t writeCompressed(const uint8_t* data, uint64_t length);
    int64_t writeCompressed(const std::string& payload);

    // One line without its "\n"; 0 at end of stream, -1 when not connected.
    int64_t readLine(std::string& text);
    // One frame's payload; 8 plus its compressed size, -1 when not connected
    // or when the stream ends before a whole frame. Bytes received beyond the
    // frame stay buffered for the next read.
    int64_t readCompressed(std::string& text);

    // Accessors and per-connection settings.
    bool isConnected();
    bool isCertificateFailed() const { return certificateFailed.load(); }
    int32_t getStatusCode();
    int32_t getContentLength();
    std::string getContent();
    const uint8_t* getBinaryContent();
    // The last end of stream came without TLS's close notification (a TCP
    // close alone).
    bool isEndTruncated() const { return endTruncated.load(); }
    URL getURL();
    HeaderMap getHeaders();
    void setKeepAlive(bool value);
    void setTimeout(int64_t milliseconds);
    // Bound on how long a write may find the peer taking nothing: past it
    // the kernel fails the connection (TCP_USER_TIMEOUT: sent data left
    // unacknowledged, or unsent behind a closed window, that long) and the
    // write answers -1. 0 leaves the system's own bound.
    void setWriteDeadline(int64_t milliseconds);
    void setReadTimeout(int64_t milliseconds) { readTimeout = milliseconds; }
    void setBinaryIdleTimeout(int64_t milliseconds) { binaryIdleTimeout = milliseconds; }
    void setBinaryMinimum(uint64_t bytes) { binaryMinimum = bytes; }
    // Credentials for proxy authentication: only those configured for the
    // proxy, never the owner account's. The negotiations themselves take them
    // from the record the connect started with, as the proxy's host and port.
    std::string proxyUser() const;
    std::string proxyPassword() const;

    // Process-wide settings.
    static void setForcedAccept(bool value);
    static bool isForcedAccept() { return forcedAccept.load(); }
    static void setProxySettings(const ProxySettings& settings);
    static ProxySettings getProxySettings() { return ProxySettings(proxySettings); }
    static int32_t getActiveCount();

private:
    using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    // The target's TLS session inside the proxy's (SSL proxy type).
    using TunnelStream = boost::asio::ssl::stream<SslStream&>;

    // The client context every socket shares: making one costs more than a
    // small transfer. Its options are set once, when it is made; what is
    // per connection goes on the connection's own session (verification,
    // host, trust store).
    static std::shared_ptr<boost::asio::ssl::context> clientContext();

    // Calls f with the stream that carries the service's bytes: the tunnel's
    // inner session when there is one, else the TLS stream itself.
    template <class F>
    void onServiceStream(F&& f) {
        if (tunnel)
            f(*tunnel);
        else
            f(stream);
    }
    SSL* serviceSession() { return tunnel ? tunnel->native_handle() : stream.native_handle(); }

    void handle_connect(const boost::system::error_code& error);
    void handle_handshake(const boost::system::error_code& error);
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& context);
    void handle_close(const boost::system::error_code& error);
    void handle_read_line(const boost::system::error_code& error);
    void handle_write(const boost::system::error_code& error, std::size_t transferred);
    // Writes data straight from OpenSSL to the descriptor when the stream
    // allows it (see HTTPRequest.cpp); false, nothing written, when not.
    bool writeDirect(const uint8_t* data, uint64_t length, boost::system::error_code& ec, std::size_t& written);
    // Reads until responseBuffer holds at least count bytes; false at end of
    // stream. Other errors throw io_exception with failurePrefix.
    bool fillResponseBuffer(std::size_t count, const char* failurePrefix);
    std::string cipherList();
    // Names the host the peer certificate of session must match and the SNI
    // host.
    void expectPeerHost(SSL* session, const std::string& host);
    void startHandshake();
    // SSL proxy type, once the proxy granted the tunnel: the target's
    // handshake inside the proxy's TLS session.
    void startTunnelHandshake();
    // Queues the connect's whileWaiting work behind the handshake's I/O.
    void postWhileHandshaking();
    // The connect goes through a proxy of the SSL type (two handshakes).
    bool throughSslProxy() const;
    // Tries endpoints from index on in order, each on a new close-on-exec
    // socket, until one accepts; then step.
    using ConnectStep = void (HTTPSocket::*)(const boost::system::error_code&);
    void connectEndpoint(std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::size_t index,
                         ConnectStep step);
    // Marks the connect's chain of steps ended, successful or not.
    void endConnect() { connectEnded = true; }
    // After the connect's run: no timer or operation of it left pending.
    void drainConnect();

    // Proxy negotiations (HTTPSocketProxy.cpp). Each is the completion step of
    // the TCP connection to the proxy (of the TLS handshake with it for the
    // SSL type) and ends by starting the TLS handshake with the target.
    void handle_proxy_connect_http(const boost::system::error_code& error);
    void handle_proxy_connect_socks4(const boost::system::error_code& error);
    void handle_proxy_connect_socks5(const boost::system::error_code& error);

    void ensureServiceIdle();

    // Status line and headers (HTTPResponse.cpp), through HTTPResponseHead.
    void readHead();
    // One receive of at least one byte into responseBuffer (at most limit
    // bytes when limit > 0). False at end of stream; other errors throw
    // io_exception with failurePrefix.
    bool receiveSome(const char* failurePrefix, std::size_t limit = 0);
    // Records an end of stream seen by a receive.
    void noteEnd(const boost::system::error_code& ec);
    void readTextBody();
    void readBinaryBody(uint64_t expected);
    void deliverBinary(std::size_t limit = SIZE_MAX);
    void addParameters(const Parameters& params);
    std::string requestTarget(bool withQuery, bool masked);
    std::string queryText(bool masked);
    std::string connectionLine() const;
    static std::string headerLines(const HeaderMap& requestHeaders);
    static std::string maskRequestLine(const std::string& request, const std::string& maskedTarget,
                                       const std::string& target);

    URL url;
    HeaderMap headers;
    std::string content;
    std::unique_ptr<uint8_t[]> binaryContent;
    std::map<std::string, std::string> parameters;
    int64_t contentLength = 0;
    // The last head announced a chunked body.
    bool chunked = false;
    uint32_t status = 0;
    std::atomic<bool> connected{false};
    // A write runs: it leaves ioService stopped, so close(false) looks here.
    std::atomic<bool> writing{false};
    std::atomic<bool> connecting{false};
    std::atomic<bool> connectAborted{false};
    bool connectEnded = false;
    bool connectTimedOut = false;
    int64_t connectTimeout = 30000;
    int64_t lastCount = 0;
    uint64_t binaryThreshold = 0;
    uint64_t expectedLength = 0;
    std::string line;
    bool lineIncomplete = false;
    bool receiveDone = false;
    bool receiveEnded = false;
    // The peer ended the stream, with or without close_notify. Later receives
    // answer the end at once: the reactor reports an ended socket readable
    // only once, so a new receive on it would wait for good.
    bool streamEnded = false;
    std::atomic<bool> endTruncated{false};  // the stream ended without TLS close_notify
    boost::system::error_code receiveFailure;
    int32_t frameCompressedSize = 0;
    int32_t framePlainSize = 0;
    bool keepAlive = false;
    User* owner;
    boost::asio::io_context ioService;
    std::shared_ptr<boost::asio::ssl::context> sslContext;  // outlives stream and tunnel
    std::unique_ptr<boost::asio::steady_timer> readDeadline;
    std::unique_ptr<boost::asio::steady_timer> connectDeadline;
    std::atomic<bool> certificateFailed{false};
    int64_t readTimeout = 0;
    int64_t binaryIdleTimeout = 0;
    int64_t binaryCompletions = 0;
    int64_t binaryStart = 0;
    uint64_t binaryMinimum = 0;
    SslStream stream;
    std::unique_ptr<TunnelStream> tunnel;
    // connect's whileWaiting, emptied when it runs and when connect ends
    std::function<void()> whileHandshaking;
    // Guards the connection state of one operation. Recursive: the public
    // operations compose one another under it (get is sendGet, read and
    // close; requests connect and write), and close is both such a step and
    // the call another thread makes. Lock order: a caller's own lock, then
    // this one, then lookupLock. getStream's sink runs under it and must
    // not take a lock that another user of the socket holds while waiting.
    std::recursive_mutex objectLock;
    boost::asio::streambuf responseBuffer;

    // The name lookup of a connect in progress, for abortConnect.
    std::mutex lookupLock;
    std::shared_ptr<NameResolver::Lookup> lookup;

    // The proxy record this connection was started with (one consistent copy).
    ProxySettings activeProxy;
    std::string peerHost;

    static int32_t activeHTTPCount;
    static std::mutex trackmtx;  // activeHTTPCount; taken alone
    static ProxySettings proxySettings;
    static std::atomic<bool> forcedAccept;
    static std::atomic<bool> displayCiphers;
};

}  // namespace tov_shared
