// Proxy negotiations of HTTPSocket: the HTTP CONNECT tunnel (over TCP, or
// inside the proxy's TLS session for the SSL type) and the SOCKS4 and SOCKS5
// handshakes. Each runs as the completion step of the connection to the
// proxy: the protocol itself lives in HTTPProxy and SocksProxy (state
// machines fed the proxy's bytes); this file only moves their messages and,
// once the tunnel stands, starts the TLS session with the target.
// Credentials come only from the proxy record the connect started with.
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

// What the proxy closing its side means to each exchange: the CONNECT
// exchange may still have a 407 to answer; a SOCKS reply cut short is a
// failure.
bool streamEnded(HTTPProxy& machine, std::string& send) { return machine.finish(send); }
bool streamEnded(SocksProxy&, std::string&) { return false; }
std::string firstMessage(HTTPProxy& machine) { return machine.request(); }
std::string firstMessage(SocksProxy& machine) { return machine.start(); }

// One negotiation over the connection to the proxy (the TCP socket, or the
// proxy's TLS session for the SSL type). A failed write is logged and ends
// the exchange without a connection; a failed read (the proxy closing
// included) throws, which ends the connection attempt.
template <class Machine, class Stream>
class Negotiation : public std::enable_shared_from_this<Negotiation<Machine, Stream>> {
public:
    Negotiation(Stream& stream, Machine machine, const char* writeFailure, const char* readFailure,
                std::function<void()> onOpen, std::function<void()> onFailed)
        : stream(stream),
          machine(std::move(machine)),
          writeFailure(writeFailure),
          readFailure(readFailure),
          onOpen(std::move(onOpen)),
          onFailed(std::move(onFailed)) {}

    void send(std::string message) {
        out = std::move(message);
        auto self = this->shared_from_this();
        boost::asio::async_write(stream, boost::asio::buffer(out),
                                 [self](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) {
                                         ZLOG_WARNING << self->writeFailure << ec.message();
                                         self->onFailed();
                                         return;
                                     }
                                     self->receive();
                                 });
    }

    Machine& getMachine() { return machine; }

private:
    void receive() {
        auto self = this->shared_from_this();
        stream.async_read_some(
            boost::asio::buffer(in), [self](const boost::system::error_code& ec, std::size_t n) {
                std::string next;
                if (ec) {
                    const bool ended = ec == boost::asio::error::eof ||
                                       ec == boost::asio::ssl::error::stream_truncated;
                    if (!ended || !streamEnded(self->machine, next))
                        throw io_exception(self->readFailure + ec.message());
                    // Answered on a connection the proxy closed: the write
                    // fails and ends the exchange.
                    self->send(next);
                    return;
                }
                if (self->machine.feed(self->in.data(), n, next)) {
                    self->onOpen();
                } else if (next.empty()) {
                    self->receive();
                } else {
                    self->send(next);
                }
            });
    }

    Stream& stream;
    Machine machine;
    std::string out;
    std::array<char, 1024> in{};
    std::string writeFailure;
    std::string readFailure;
    std::function<void()> onOpen;
    std::function<void()> onFailed;
};

template <class Machine, class Stream>
void negotiate(Stream& stream, Machine machine, const char* writeFailure, const char* readFailure,
               std::function<void()> onOpen, std::function<void()> onFailed) {
    auto negotiation = std::make_shared<Negotiation<Machine, Stream>>(
        stream, std::move(machine), writeFailure, readFailure, std::move(onOpen), std::move(onFailed));
    negotiation->send(firstMessage(negotiation->getMachine()));
}

}  // namespace

void HTTPSocket::handle_proxy_connect_http(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "HTTP proxy connection failed: " << error.message();
        endConnect();
        return;
    }
    HTTPProxy machine(activeProxy.getHost(), activeProxy.getPort(), url.getHost(), url.getPort(),
                      activeProxy.getUser(), activeProxy.getPassword());
    auto failed = [this] { endConnect(); };
    // The SSL type speaks CONNECT inside the proxy's TLS session and then
    // runs the target's TLS inside that: no byte travels outside TLS.
    if (activeProxy.getType() == ProxySettings::SSL) {
        negotiate(stream, std::move(machine), "Proxy write failed: ", "HTTP proxy status read failed: ",
                  [this] { startTunnelHandshake(); }, failed);
        return;
    }
    negotiate(stream.next_layer(), std::move(machine), "Proxy write failed: ",
              "HTTP proxy status read failed: ", [this] { startHandshake(); }, failed);
}

void HTTPSocket::handle_proxy_connect_socks4(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Socks4 proxy connection failed: " << error.message();
        endConnect();
        return;
    }
    negotiate(stream.next_layer(),
              SocksProxy(SocksProxy::SOCKS4, url.getHost(), url.getPort(),
                         FileTools::getUserFullName(), "", ""),
              "Socks4 proxy write failed: ", "Socks4 proxy read failed: ",
              [this] { startHandshake(); }, [this] { endConnect(); });
}

void HTTPSocket::handle_proxy_connect_socks5(const boost::system::error_code& error) {
    if (error) {
        ZLOG_WARNING << "Socks5 proxy connection failed: " << error.message();
        endConnect();
        return;
    }
    negotiate(stream.next_layer(),
              SocksProxy(SocksProxy::SOCKS5, url.getHost(), url.getPort(), "", activeProxy.getUser(),
                         activeProxy.getPassword()),
              "Socks5 proxy write failed: ", "Socks5 proxy read failed: ",
              [this] { startHandshake(); }, [this] { endConnect(); });
}

}  // namespace tov_shared
