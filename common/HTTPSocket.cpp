#include "HTTPSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>

#include "Exceptions.h"
#include "TrustStore.h"
#include "User.h"
#include "ZLog.h"

namespace tov_shared {

int32_t HTTPSocket::activeHTTPCount = 0;
std::mutex HTTPSocket::trackmtx;
ProxySettings HTTPSocket::proxySettings;
std::atomic<bool> HTTPSocket::forcedAccept{false};
std::atomic<bool> HTTPSocket::displayCiphers{true};

namespace {

// Symbolic options: the numeric mask of older OpenSSL releases means other
// things under OpenSSL 3. Legacy renegotiation stays refused.
const long kConnectOptions = (SSL_OP_ALL & ~SSL_OP_LEGACY_SERVER_CONNECT) | SSL_OP_NO_SSLv2 |
                             SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION;

// A peer that never answers our close notification must not keep close()
// waiting; after this the TCP socket is closed.
const auto kShutdownDeadline = std::chrono::seconds(5);
const int kCloseChecks = 121;
const auto kCloseCheckPause = std::chrono::milliseconds(250);

// Switches the calling thread to the process's own file-system identity for
// the connect and back to the owner on every exit path.
class OwnIdentityForConnect {
public:
    explicit OwnIdentityForConnect(User* owner) : owner_(owner) {
        if (owner_) owner_->revertIdentity();
    }
    ~OwnIdentityForConnect() {
        if (owner_) owner_->impersonate();
    }
    OwnIdentityForConnect(const OwnIdentityForConnect&) = delete;
    OwnIdentityForConnect& operator=(const OwnIdentityForConnect&) = delete;

private:
    User* owner_;
};

}  // namespace

std::shared_ptr<boost::asio::ssl::context> HTTPSocket::clientContext() {
    static const std::shared_ptr<boost::asio::ssl::context> shared = [] {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        // Options and the lowest version are set before any session is
        // created from the context: every session, tunnels included, takes
        // them from it.
        context->set_options(boost::asio::ssl::context::no_compression | kConnectOptions);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        return context;
    }();
    return shared;
}

HTTPSocket::HTTPSocket(const URL& url_, User* owner_)
    : url(url_),
      parameters(url_.getQuery()),
      owner(owner_),
      sslContext(clientContext()),
      readDeadline(new boost::asio::steady_timer(ioService)),
      connectDeadline(new boost::asio::steady_timer(ioService)),
      stream(ioService, *sslContext) {
    std::lock_guard<std::mutex> track(trackmtx);
    ++activeHTTPCount;
    ZLOG_DEBUG1 << "HTTPSocket tracking - construct \"" << url << "\" , active count="
                << activeHTTPCount << ", " << static_cast<const void*>(this);
    if (owner)
        ZLOG_DEBUG1 << "HTTPSocket owner for " << static_cast<const void*>(this)
                    << " set to: " << owner->getName();
}

HTTPSocket::~HTTPSocket() {
    std::lock_guard<std::mutex> track(trackmtx);
    --activeHTTPCount;
    ZLOG_DEBUG1 << "HTTPSocket tracking - destruct \"" << url << "\" , active count="
                << activeHTTPCount << ", " << static_cast<const void*>(this);
    readDeadline.reset();
    connectDeadline.reset();
}

int32_t HTTPSocket::getActiveCount() {
    std::lock_guard<std::mutex> track(trackmtx);
    return activeHTTPCount;
}

void HTTPSocket::expectPeerHost(SSL* ssl, const std::string& host) {
    peerHost = host;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) {
        // An address matches only an IP address entry; no SNI for addresses.
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
}

void HTTPSocket::startHandshake() {
    stream.async_handshake(boost::asio::ssl::stream_base::client,
                           [this](const boost::system::error_code& ec) { handle_handshake(ec); });
    // The first flight is on its way: the caller's work fills the wait for
    // the answer. Through an SSL proxy this handshake is the proxy's.
    if (!throughSslProxy()) postWhileHandshaking();
}

bool HTTPSocket::throughSslProxy() const {
    return activeProxy.isEnabled() && activeProxy.getType() == ProxySettings::SSL;
}

void HTTPSocket::postWhileHandshaking() {
    // Taken when the handler runs; connect empties it on its way out, so a
    // handler left queued past the connect finds nothing to run.
    boost::asio::post(ioService, [this] {
        const std::function<void()> once = std::move(whileHandshaking);
        whileHandshaking = nullptr;
        if (once) once();
    });
}

void HTTPSocket::startTunnelHandshake() {
    tunnel.reset(new TunnelStream(stream, *sslContext));
    TrustStore::install(tunnel->native_handle(), url.getHost(), url.getPort());
    tunnel->set_verify_mode(boost::asio::ssl::verify_peer);
    tunnel->set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& ctx) {
        return verify_certificate(preverified, ctx);
    });
    expectPeerHost(tunnel->native_handle(), url.getHost());
    tunnel->async_handshake(boost::asio::ssl::stream_base::client,
                            [this](const boost::system::error_code& ec) { handle_handshake(ec); });
    postWhileHandshaking();
}

void HTTPSocket::connectEndpoint(std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                 std::size_t index, ConnectStep step) {
    auto& socket = stream.lowest_layer();
    boost::system::error_code ignored;
    socket.close(ignored);
    const boost::asio::ip::tcp::endpoint endpoint = endpoints[index];
    // Opened here, close-on-exec from the start: no child process of the
    // agent inherits a connection.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    boost::system::error_code ec;
    if (fd < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
    } else {
        // Frames are small writes around the content (a start before it, an
        // end after it): each leaves when written, instead of waiting for the
        // peer's delayed acknowledgement of what went before.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        socket.assign(endpoint.protocol(), fd, ec);
        if (ec) ::close(fd);
    }
    if (ec) {
        if (index + 1 < endpoints.size()) return connectEndpoint(std::move(endpoints), index + 1, step);
        (this->*step)(ec);
        return;
    }
    socket.async_connect(endpoint, [this, endpoints, index, step](const boost::system::error_code& error) {
        if (error && error != boost::asio::error::operation_aborted && index + 1 < endpoints.size() &&
            !connectAborted && !connectTimedOut) {
            connectEndpoint(endpoints, index + 1, step);
            return;
        }
        (this->*step)(error);
    });
}

void HTTPSocket::drainConnect() {
    connectDeadline->cancel();
    // A connect that did not succeed keeps nothing open: its pending steps
    // fail at once instead of going on with the peer.
    if (!connected) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
    }
    // What is left completes at once (cancelled or on a closed socket); a
    // step that throws on its failure is done with.
    for (int round = 0; round < 8 && !ioService.stopped(); ++round) {
        try {
            ioService.run();
        } catch (...) {
        }
    }
}

bool HTTPSocket::connect(std::function<void()> whileWaiting) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    if (connected) return true;
    // Whatever is left of it when the connect ends is dropped unrun.
    whileHandshaking = std::move(whileWaiting);
    struct Dropped {
        std::function<void()>& work;
        ~Dropped() { work = nullptr; }
    } dropped{whileHandshaking};
    const std::string host = url.getHost();
    const int32_t port = url.getPort();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeout);

    ZLOG_DEBUG1 << "Connecting: host=" << host << ", port=" << port;
    // The process's own identity from here on: the trust store and the
    // connection are the process's, not the account's.
    OwnIdentityForConnect identity(owner);
    try {
        ZLOG_TRACE << "Connecting (setting context options): host=" << host << ", port=" << port;
        TrustStore::install(stream.native_handle(), host, port);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error during HTTP socket connection: " << e.what();
        return false;
    } catch (...) {
        ZLOG_WARNING << "Unknown error during HTTP socket connection";
        return false;
    }

    connecting = true;
    connectEnded = false;
    connectTimedOut = false;
    try {
        ZLOG_TRACE << "Connecting (setting socket options): host=" << host << ", port=" << port;
        stream.set_verify_mode(boost::asio::ssl::verify_peer);
        stream.set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& ctx) {
            return verify_certificate(preverified, ctx);
        });

        // One consistent copy: a concurrent setProxySettings gives all old or
        // all new values, credentials included.
        activeProxy = proxySettings;
        activeProxy.autoDetect(URL(url));
        const bool viaProxy = activeProxy.isEnabled();
        const int32_t proxyType = activeProxy.getType();
        URL target = url;
        if (viaProxy) target = URL(activeProxy.getHost() + ":" + std::to_string(activeProxy.getPort()));
        expectPeerHost(stream.native_handle(),
                       viaProxy && proxyType == ProxySettings::SSL ? activeProxy.getHost() : host);

        ZLOG_DEBUG1 << "Connecting to: " << target;
        ZLOG_TRACE << "Connecting (resolve query): " << target;
        std::shared_ptr<NameResolver::Lookup> pending =
            NameResolver::start(target.getHost(), static_cast<uint16_t>(target.getPort()));
        {
            std::lock_guard<std::mutex> hold(lookupLock);
            lookup = pending;
        }
        if (connectAborted) pending->cancel();
        const NameResolver::Outcome outcome = pending->wait(deadline);
        {
            std::lock_guard<std::mutex> hold(lookupLock);
            lookup.reset();
        }
        if (outcome == NameResolver::Outcome::Cancelled) {
            connecting = false;
            ZLOG_DEBUG1 << "Connecting aborted by a forced close: " << url;
            return false;
        }
        if (outcome == NameResolver::Outcome::TimedOut) {
            connecting = false;
            ZLOG_WARNING << "Connection timed out resolving " << target.getHost() << " after "
                         << connectTimeout << " ms";
            return false;
        }
        if (outcome == NameResolver::Outcome::Failed) throw io_exception("resolve: " + pending->error());

        if (forcedAccept)
            ZLOG_WARNING << "Forced SSL certificate acceptance is on: the certificate of " << peerHost
                         << " is not checked";

        if (displayCiphers.exchange(false)) ZLOG_TRACE << "SSL client ciphers: " << cipherList();

        ConnectStep step = nullptr;
        if (!viaProxy) {
            step = &HTTPSocket::handle_connect;
        } else {
            switch (proxyType) {
                case ProxySettings::HTTP: step = &HTTPSocket::handle_proxy_connect_http; break;
                case ProxySettings::SSL: step = &HTTPSocket::handle_connect; break;
                case ProxySettings::SOCKS4: step = &HTTPSocket::handle_proxy_connect_socks4; break;
                case ProxySettings::SOCKS5: step = &HTTPSocket::handle_proxy_connect_socks5; break;
                default: break;
            }
        }
        if (step) {
            connectDeadline->expires_at(deadline);
            connectDeadline->async_wait([this](const boost::system::error_code& ec) {
                if (ec || connectEnded) return;
                connectTimedOut = true;
                ZLOG_WARNING << "Connection timed out after " << connectTimeout << " ms: " << url;
                boost::system::error_code ignored;
                stream.lowest_layer().close(ignored);
            });
            connectEndpoint(pending->endpoints(), 0, step);
        } else {
            endConnect();
        }

        ZLOG_TRACE << "Connecting (running io service): host=" << host << ", port=" << port;
        if (!connectAborted) {
            while (!connectEnded && ioService.run_one() > 0) {
            }
        }
        drainConnect();
        connecting = false;
        if (connectAborted && !connected) {
            ZLOG_DEBUG1 << "Connecting aborted by a forced close: " << url;
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        }
    } catch (const std::exception& e) {
        connecting = false;
        drainConnect();
        if (connectTimedOut || connectAborted) {
            ZLOG_WARNING << "Connection ended: " << e.what();
            return false;
        }
        ZLOG_WARNING << "Error during HTTP socket connection: " << e.what();
        throw io_exception("Error setting up SSL socket");
    } catch (...) {
        connecting = false;
        drainConnect();
        if (connectTimedOut || connectAborted) return false;
        ZLOG_WARNING << "Unknown error during HTTP socket connection";
        throw io_exception("Error setting up SSL socket");
    }
    return connected;
}

void HTTPSocket::checkConnection() {
    if (connect()) close(false);
}

void HTTPSocket::handle_connect(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Connection failed: " << error.message();
        endConnect();
        return;
    }
    startHandshake();
}

void HTTPSocket::handle_handshake(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Connection handshaking failed: " << error.message();
        endConnect();
        return;
    }
    // The first handshake of the SSL proxy type is the proxy's; the target's
    // runs inside it once the tunnel stands.
    if (!tunnel && throughSslProxy()) {
        ZLOG_DEBUG1 << "HTTP SSL connection to proxy verified";
        handle_proxy_connect_http(boost::system::error_code());
        return;
    }
    ZLOG_DEBUG1 << "HTTP socket connected and verified: " << url;
    connected = true;
    endConnect();
}

bool HTTPSocket::verify_certificate(bool preverified, boost::asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    char subject[256] = {0};
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    ZLOG_TRACE << "SSL verifying " << subject;
    // The library's verdict already includes the host name check of the peer's
    // own certificate (set up by expectPeerHost).
    if (!preverified) {
        int err = X509_STORE_CTX_get_error(store);
        ZLOG_DEBUG1 << "SSL certificate rejected at depth " << X509_STORE_CTX_get_error_depth(store)
                    << ": " << X509_verify_cert_error_string(err);
    }
    const bool forced = forcedAccept;
    if (!preverified && !forced) certificateFailed = true;
    return preverified || forced;
}

void HTTPSocket::abortConnect() {
    // Latched first, so a connect() that has not reached its I/O yet sees it
    // and a running one is reached by the posted close below.
    connectAborted = true;
    {
        std::lock_guard<std::mutex> hold(lookupLock);
        if (lookup) lookup->cancel();
    }
    if (!connecting) return;
    // The I/O objects belong to the connecting thread: the close runs there,
    // as a handler of its own I/O service (posting is safe from any thread).
    boost::asio::post(ioService, [this] {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
    });
}

void HTTPSocket::close(bool force) {
    if (!connected) {
        if (force) abortConnect();
        return;
    }
    const void* self = this;
    bool forcing = force;
    if (!force) {
        bool idle = false;
        for (int check = 0; check < kCloseChecks; ++check) {
            if (ioService.stopped() && !writing) {
                idle = true;
                break;
            }
            std::this_thread::sleep_for(kCloseCheckPause);
        }
        if (!idle) {
            ZLOG_DEBUG1 << "Delayed HTTP socket close delayed, forcing close: " << self;
            forcing = true;
        }
    }

    if (forcing) {
        ZLOG_DEBUG1 << "Forcing HTTP socket close begins: " << self;
        // shutdown(2) is safe while another thread's run waits on the socket:
        // its pending operation then ends. The descriptor itself is closed
        // below, once that thread has left the object.
        ::shutdown(stream.lowest_layer().native_handle(), SHUT_RDWR);
        connected = false;
        ZLOG_DEBUG1 << "Forcing HTTP socket close ends: " << self;
        std::lock_guard<std::recursive_mutex> guard(objectLock);
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        return;
    }

    // Held to the end of the close: a forced close from another thread ends
    // this one's I/O through shutdown(2), then closes the descriptor only
    // after it has left the object.
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    if (!connected) return;  // a forced close came first

    if (streamEnded && endTruncated) {
        // The peer ended TCP without close_notify: no answer to ours can come
        // (and the ended socket is not reported readable again), so the
        // connection closes as an unanswered shutdown would, without its wait.
        ZLOG_DEBUG1 << "HTTP socket close after the peer's end without close notification: " << self;
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        connected = false;
        lastCount = 0;
        return;
    }

    ZLOG_DEBUG1 << "Requesting async HTTP socket close: " << self;
    readDeadline->expires_after(kShutdownDeadline);
    readDeadline->async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // the shutdown completed first
        ZLOG_WARNING << "HTTP socket close not answered by the peer, closing the connection: " << url;
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        connected = false;
    });
    onServiceStream([this](auto& service) {
        service.async_shutdown([this](const boost::system::error_code& ec) { handle_close(ec); });
    });
    lastCount = 0;
    ioService.restart();
    ioService.run();
    ZLOG_DEBUG1 << "Async HTTP socket close complete: " << self;
}

void HTTPSocket::handle_close(const boost::system::error_code& error) {
    readDeadline->cancel();
    if (error) {
        ZLOG_WARNING << "HTTP socket close error: " << error.message();
        return;
    }
    ZLOG_DEBUG1 << "HTTP socket closed: " << url;
    connected = false;
}

std::string HTTPSocket::cipherList() {
    std::string list;
    SSL* ssl = serviceSession();
    for (int i = 0;; ++i) {
        const char* name = SSL_get_cipher_list(ssl, i);
        if (!name) break;
        if (i) list += ":";
        list += name;
    }
    return list;
}

// Accessors and settings.

bool HTTPSocket::isConnected() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return connected;
}

int32_t HTTPSocket::getStatusCode() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return static_cast<int32_t>(status);
}

int32_t HTTPSocket::getContentLength() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return static_cast<int32_t>(contentLength);
}

std::string HTTPSocket::getContent() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return content;
}

const uint8_t* HTTPSocket::getBinaryContent() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return binaryContent.get();
}

URL HTTPSocket::getURL() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return url;
}

HTTPSocket::HeaderMap HTTPSocket::getHeaders() {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return headers;
}

void HTTPSocket::setKeepAlive(bool value) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    keepAlive = value;
}

void HTTPSocket::setTimeout(int64_t milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    const int fd = stream.lowest_layer().native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void HTTPSocket::setWriteDeadline(int64_t milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    const unsigned int limit =
        milliseconds > 0 ? static_cast<unsigned int>(std::min<int64_t>(milliseconds, UINT_MAX)) : 0;
    ::setsockopt(stream.lowest_layer().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof(limit));
}

std::string HTTPSocket::proxyUser() const { return proxySettings.getUser(); }

std::string HTTPSocket::proxyPassword() const { return proxySettings.getPassword(); }

void HTTPSocket::setForcedAccept(bool value) {
    forcedAccept = value;
    if (value) ZLOG_WARNING << "Forced SSL certificate acceptance has been activated";
}

void HTTPSocket::setProxySettings(const ProxySettings& settings) {
    proxySettings = settings;
    const ProxySettings installed(proxySettings);
    if (installed.isEnabled()) ZLOG_DEBUG1 << "Proxy server enabled, " << installed;
}

void HTTPSocket::ensureServiceIdle() {
    if (!ioService.stopped()) throw io_exception("HTTP service is already in use.");
}

}  // namespace tov_shared
