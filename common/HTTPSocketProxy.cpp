// Proxy negotiations of HTTPSocket: the HTTP CONNECT tunnel (also used after
// the TLS handshake with an SSL proxy) and the SOCKS4 and SOCKS5 handshakes.
// Each runs as the completion step of the TCP connection to the proxy and,
// once the tunnel stands, calls startHandshake() for the TLS session with the
// target. Credentials come only from proxyUser()/proxyPassword().
//
// Not built yet: each negotiation reports that it is unavailable, so a
// connection through a proxy ends unconnected (connect() returns false).
#include "HTTPSocket.h"

#include "ZLog.h"

namespace tov_shared {

namespace {
void reportUnavailable(const char* kind, const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Connection failed: " << error.message();
        return;
    }
    ZLOG_WARNING << kind << " proxy negotiation is not available";
}
}  // namespace

void HTTPSocket::handle_proxy_connect_http(const boost::system::error_code& error) {
    reportUnavailable("HTTP", error);
}

void HTTPSocket::handle_proxy_connect_socks4(const boost::system::error_code& error) {
    reportUnavailable("SOCKS4", error);
}

void HTTPSocket::handle_proxy_connect_socks5(const boost::system::error_code& error) {
    reportUnavailable("SOCKS5", error);
}

}  // namespace tov_shared
