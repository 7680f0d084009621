// One accepted connection of a listener: TLS handshake (when the listener
// speaks TLS), reading and parsing one request, handing it to the request
// handler, writing the reply, closing. Every pending operation holds a share
// of the connection. The handshake and the request head together are
// bounded in time, the request's size and its header count too. A request that may ask
// PAM is handled on the listener's small worker pool, so the I/O thread
// serves other peers meanwhile; a refused password holds the reply back on a
// timer for the failed-login pause.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/Reply.h"
#include "server/Request.h"
#include "server/RequestParser.h"

namespace http {
namespace server {

class connection_manager;
class request_handler;

struct connection_limits {
    // Handshake and request head: a peer that has not sent a complete head
    // by then is closed.
    std::chrono::milliseconds request_time{3000};
    std::chrono::milliseconds write_time{30000};  // the reply
    size_t max_request_bytes = 16384;
    size_t max_headers = 64;
    size_t max_connections = 64;  // simultaneous, per listener
    size_t max_per_address = 16;  // of those, from one peer address
};

class connection : public std::enable_shared_from_this<connection> {
public:
    // workers runs the requests that may ask PAM; it must be joined before
    // manager and handler go.
    connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler,
               boost::asio::ssl::context& context, bool tls, const connection_limits& limits,
               boost::asio::thread_pool& workers);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    boost::asio::ip::tcp::socket& socket();
    // Handshake or first read; called by the manager once the peer passed.
    void start();
    // Closes the socket; pending operations end with operation_aborted.
    void stop();
    // Whether the whole request head has arrived (or failed to parse); until
    // then the connection's slot may go to a newcomer.
    bool has_head() const { return has_head_.load(); }
    // Whether the peer's handshake or head is not moving: by the kernel's
    // count it has sent no byte since it connected, or none for the given
    // time. False when that cannot be told.
    bool is_stalled(std::chrono::milliseconds quiet);

private:
    void handle_handshake(const boost::system::error_code& error);
    void start_read();
    void handle_read(const boost::system::error_code& error, std::size_t count);
    void handle_request();
    // On the I/O thread once the request is handled: the pause, then the write.
    void handled();
    void write_reply();
    void handle_write(const boost::system::error_code& error);
    void fill_peer();

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ssl_socket_;
    boost::asio::ip::tcp::socket plain_socket_;
    connection_manager& manager_;
    request_handler& handler_;
    std::array<char, 8192> buffer_;
    request request_;
    request_parser parser_;
    reply reply_;
    const bool tls_;
    const connection_limits limits_;
    boost::asio::io_context& io_;
    boost::asio::thread_pool& workers_;
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer pause_;
    size_t received_ = 0;
    std::atomic<bool> has_head_{false};
};

using connection_ptr = std::shared_ptr<connection>;

}  // namespace server
}  // namespace http
