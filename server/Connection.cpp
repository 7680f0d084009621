/*
 * Drives one accepted socket through a chain of asynchronous steps, each started by the one
 * before: optional TLS handshake, reads until the parser settles, handling, an optional pause, the
 * write and the shutdown. Handlers capture a shared pointer, so the connection outlives its
 * removal from the manager until the last one has run. One deadline timer bounds first the
 * request, then the reply. The request and the reply pass between the I/O thread and a worker
 * without a lock, because only one step uses them at a time.
 */
#include "server/Connection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <exception>

#include "common/ZLog.h"
#include "server/ConnectionManager.h"
#include "server/RequestHandler.h"
#include "server/TcpCounts.h"

namespace http {
namespace server {

connection::connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler,
                       boost::asio::ssl::context& context, bool tls, const connection_limits& limits,
                       boost::asio::thread_pool& workers)
    : ssl_socket_(io, context),
      plain_socket_(io),
      manager_(manager),
      handler_(handler),
      tls_(tls),
      limits_(limits),
      io_(io),
      workers_(workers),
      deadline_(io),
      pause_(io) {}

// For TLS this is the TCP socket beneath the stream, so endpoint queries, shutdown and close act
// on TCP alone.
boost::asio::ip::tcp::socket& connection::socket() {
    return tls_ ? ssl_socket_.next_layer() : plain_socket_;
}

void connection::start() {
    fill_peer();
    // A peer that stalls its handshake or request is dropped at the deadline.
    deadline_.expires_after(limits_.request_time);
    auto self = shared_from_this();
    // Cancelling the timer also runs this handler, with an error; only a real expiry stops the
    // connection.
    deadline_.async_wait([self](const boost::system::error_code& error) {
        if (!error) self->manager_.stop(self);
    });
    if (tls_) {
        ssl_socket_.async_handshake(boost::asio::ssl::stream_base::server,
                                    [self](const boost::system::error_code& error) { self->handle_handshake(error); });
    } else {
        start_read();
    }
}

// This can run twice, as when an aborted handshake's handler calls the manager again, so close
// takes an error code instead of throwing.
void connection::stop() {
    deadline_.cancel();
    pause_.cancel();
    boost::system::error_code ignored;
    socket().close(ignored);
}

bool connection::is_stalled(std::chrono::milliseconds quiet) {
    // The kernel's byte count, not its last-receipt time against our clock:
    // that time is kept in ticks of a few milliseconds, so a connection that
    // sent nothing could seem to have sent something moments ago.
    TcpCounts counts;
    if (!read_tcp_counts(socket().native_handle(), counts)) return false;
    // With quiet at 1000 ms, a peer that sent nothing is stalled at once; one whose last data came
    // 400 ms ago is not, and at 1200 ms it is.
    return counts.bytes_received == 0 || counts.since_last_data >= quiet;
}

void connection::fill_peer() {
    boost::system::error_code error;
    // The peer may already be gone; its fields then stay unset and nothing is thrown.
    const auto peer = socket().remote_endpoint(error);
    if (!error) {
        request_.peer_address = peer.address().to_string();
        request_.peer_loopback = peer.address().is_loopback();
    }
    const auto local = socket().local_endpoint(error);
    if (!error) {
        request_.local_address = local.address().to_string();
        request_.local_port = local.port();
    }
    request_.tls = tls_;
}

void connection::handle_handshake(const boost::system::error_code& error) {
    if (!error) {
        start_read();
        return;
    }
    // The flood log decides only whether this failure gets a line; the connection is stopped
    // either way.
    if (manager_.flood().first("TLS handshakes failed from", request_.peer_address))
        ZLOG_ERROR << "HTTP server error during handshake: " << error.category().name() << ":" << error.value()
                   << ", message: " << error.message();
    manager_.stop(shared_from_this());
}

void connection::start_read() {
    auto self = shared_from_this();
    auto done = [self](const boost::system::error_code& error, std::size_t count) {
        self->handle_read(error, count);
    };
    if (tls_)
        ssl_socket_.async_read_some(boost::asio::buffer(buffer_), done);
    else
        plain_socket_.async_read_some(boost::asio::buffer(buffer_), done);
}

void connection::handle_read(const boost::system::error_code& error, std::size_t count) {
    // An aborted read means that stop has already run, so nothing is left to do.
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
        manager_.stop(shared_from_this());
        return;
    }
    received_ += count;
    char* next = nullptr;
    request_parser::result_type result = parser_.parse(request_, buffer_.data(), buffer_.data() + count, next);
    // Bounds of the dialect: the request's size (bytes after a complete
    // request do not count) and its header count.
    const size_t used = received_ - count + static_cast<size_t>(next - buffer_.data());
    // If 8192 bytes came earlier and the request ends 300 bytes into a read of 1000, used is 9192
    // - 1000 + 300 = 8492. Unfinished requests are checked too, so an endless head is cut off.
    if (result != request_parser::bad &&
        (used > limits_.max_request_bytes || request_.headers.size() > limits_.max_headers))
        result = request_parser::bad;
    // A bad request counts as well: from here on the manager no longer takes this slot for a
    // newcomer.
    if (result != request_parser::indeterminate) has_head_ = true;
    if (result == request_parser::good) {
        // Handling time is not charged to the peer; write_reply sets the timer anew.
        deadline_.cancel();
        if (!request_handler::checks_passwords(request_)) {
            handle_request();
            handled();
            return;
        }
        // The work guard keeps the listener's run() going until the answer
        // is back on its thread.
        auto self = shared_from_this();
        // Only handle_request runs on the worker; handled is posted back because it starts the
        // timers and the write.
        boost::asio::post(workers_, [self, guard = boost::asio::make_work_guard(io_)]() {
            self->handle_request();
            boost::asio::post(self->io_, [self] { self->handled(); });
        });
    } else if (result == request_parser::bad) {
        deadline_.cancel();
        reply_ = reply::stock_reply(400);
        write_reply();
    } else {
        // The deadline is not renewed, so a peer sending byte by byte gains no time.
        start_read();
    }
}

// No exception may leave here: it would skip handled, and the peer would get no answer. The stock
// reply replaces whatever the handler had built so far.
void connection::handle_request() {
    try {
        handler_.handle_request(request_, reply_);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Exception caught handling request: " << e.what();
        reply_ = reply::stock_reply(500);
    } catch (...) {
        ZLOG_ERROR << "Exception caught handling request: unknown error";
        reply_ = reply::stock_reply(500);
    }
}

void connection::handled() {
    // The handler is asked for a pause only if a login was refused; other replies go out at once.
    const std::chrono::milliseconds pause =
        request_.refused_logins == 0 ? std::chrono::milliseconds(0) : handler_.begin_failed_login_pause();
    if (pause.count() <= 0) {
        write_reply();
        return;
    }
    auto self = shared_from_this();
    pause_.expires_after(pause);
    // When stop cancels the pause, no reply is written.
    pause_.async_wait([self](const boost::system::error_code& error) {
        if (!error) self->write_reply();
    });
}

void connection::write_reply() {
    auto self = shared_from_this();
    // A peer that stops reading its answer is dropped as well.
    deadline_.expires_after(limits_.write_time);
    deadline_.async_wait([self](const boost::system::error_code& error) {
        if (!error) self->manager_.stop(self);
    });
    // Asio does not copy the bytes it sends, so reply_ must stay unchanged until this handler
    // runs.
    auto done = [self](const boost::system::error_code& error, std::size_t) { self->handle_write(error); };
    if (tls_)
        boost::asio::async_write(ssl_socket_, reply_.to_buffers(), done);
    else
        boost::asio::async_write(plain_socket_, reply_.to_buffers(), done);
}

void connection::handle_write(const boost::system::error_code& error) {
    deadline_.cancel();
    if (!error) {
        boost::system::error_code ignored;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    // No further read is started: each connection serves one request, and after an abort stop has
    // already run.
    if (error != boost::asio::error::operation_aborted) manager_.stop(shared_from_this());
}

}  // namespace server
}  // namespace http
