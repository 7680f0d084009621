// Proxy negotiations of HTTPSocket: the HTTP CONNECT tunnel and the SOCKS4
// and SOCKS5 handshakes. Each runs as the completion step of the TCP
// connection to the proxy: the protocol itself lives in HTTPProxy and
// SocksProxy (state machines fed the proxy's bytes); this file only moves
// their messages over the socket and, once the tunnel stands, starts the TLS
// session with the target. Credentials come only from
// proxyUser()/proxyPassword().
#include <array>
#include <functional>
#include <memory>

#include <boost/asio/write.hpp>

#include "Exceptions.h"
#include "FileTools.h"
#include "HTTPProxy.h"
#include "HTTPSocket.h"
#include "SocksProxy.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

// One negotiation over the connected TCP socket. A failed write is logged
// and ends the exchange without a connection; a failed read (the proxy
// closing included) throws, which ends the connection attempt.
template <class Machine>
class Negotiation : public std::enable_shared_from_this<Negotiation<Machine>> {
public:
    Negotiation(boost::asio::ip::tcp::socket& socket, Machine machine, const char* writeFailure,
                const char* readFailure, std::function<void()> onOpen)
        : socket(socket),
          machine(std::move(machine)),
          writeFailure(writeFailure),
          readFailure(readFailure),
          onOpen(std::move(onOpen)) {}

    void send(std::string message) {
        out = std::move(message);
        auto self = this->shared_from_this();
        boost::asio::async_write(socket, boost::asio::buffer(out),
                                 [self](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) {
                                         ZLOG_WARNING << self->writeFailure << ec.message();
                                         return;
                                     }
                                     self->receive();
                                 });
    }

    Machine& getMachine() { return machine; }

private:
    void receive() {
        auto self = this->shared_from_this();
        socket.async_read_some(
            boost::asio::buffer(in), [self](const boost::system::error_code& ec, std::size_t n) {
                if (ec) throw io_exception(self->readFailure + ec.message());
                std::string next;
                if (self->machine.feed(self->in.data(), n, next)) {
                    self->onOpen();
                } else if (next.empty()) {
                    self->receive();
                } else {
                    self->send(next);
                }
            });
    }

    boost::asio::ip::tcp::socket& socket;
    Machine machine;
    std::string out;
    std::array<char, 1024> in{};
    std::string writeFailure;
    std::string readFailure;
    std::function<void()> onOpen;
};

}  // namespace

void HTTPSocket::handle_proxy_connect_http(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "HTTP proxy connection failed: " << error.message();
        return;
    }
    // The service's TLS would have to run inside the proxy's TLS session,
    // which this connection's single TLS layer cannot carry; refusing keeps
    // the service's traffic from reaching the proxy unencrypted.
    if (activeProxy.getType() == ProxySettings::SSL)
        throw io_exception("SSL proxy type is not supported: TLS inside the proxy's TLS "
                           "connection is not available, use the HTTP proxy type");
    auto negotiation = std::make_shared<Negotiation<HTTPProxy>>(
        stream.next_layer(),
        HTTPProxy(activeProxy.getHost(), activeProxy.getPort(), url.getHost(), url.getPort(),
                  proxyUser(), proxyPassword()),
        "Proxy write failed: ", "HTTP proxy status read failed: ", [this] { startHandshake(); });
    negotiation->send(negotiation->getMachine().request());
}

void HTTPSocket::handle_proxy_connect_socks4(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Socks4 proxy connection failed: " << error.message();
        return;
    }
    auto negotiation = std::make_shared<Negotiation<SocksProxy>>(
        stream.next_layer(),
        SocksProxy(SocksProxy::SOCKS4, url.getHost(), url.getPort(), FileTools::getUserFullName(),
                   "", ""),
        "Socks4 proxy write failed: ", "Socks4 proxy read failed: ", [this] { startHandshake(); });
    negotiation->send(negotiation->getMachine().start());
}

void HTTPSocket::handle_proxy_connect_socks5(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Socks5 proxy connection failed: " << error.message();
        return;
    }
    auto negotiation = std::make_shared<Negotiation<SocksProxy>>(
        stream.next_layer(),
        SocksProxy(SocksProxy::SOCKS5, url.getHost(), url.getPort(), "", proxyUser(),
                   proxyPassword()),
        "Socks5 proxy write failed: ", "Socks5 proxy read failed: ", [this] { startHandshake(); });
    negotiation->send(negotiation->getMachine().start());
}

}  // namespace tov_shared
