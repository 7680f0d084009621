// One listener of the administration server (plain HTTP or HTTPS): bound at
// construction (ten tries, 3 s apart), run on the caller's thread until
// stop(). The HTTPS listener uses the certificate and key of its certificate
// folder (see TlsIdentity), TLS 1.2 or newer, ECDHE or DHE of 2048 bits or
// more, AES-GCM suites.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/Connection.h"
#include "server/ConnectionManager.h"
#include "server/RequestHandler.h"

namespace http {
namespace server {

class ssl_server {
public:
    // Gates filter level 2; nothing in the agent sets it.
    static std::atomic<bool> _SSL_SERVER_ALLOW_ALL;

    // Throws when the port text is no number, a TLS file cannot be used or
    // the tenth bind fails. The TLS files come from the agent's certificate
    // folder (TlsIdentity::defaultFolder).
    ssl_server(const std::string& binding, const std::string& port, const std::string& doc_root, bool tls,
               unsigned threads);
    // The same with the TLS files of cert_folder, a connection bound and
    // retry waits of retry_wait.
    ssl_server(const std::string& binding, const std::string& port, const std::string& doc_root, bool tls,
               unsigned threads, const std::string& cert_folder, const connection_limits& limits,
               std::chrono::milliseconds retry_wait);
    ~ssl_server();
    ssl_server(const ssl_server&) = delete;
    ssl_server& operator=(const ssl_server&) = delete;

    // Listens (backlog 128) and serves until stop(); threads 0: on the
    // calling thread.
    void run();
    // From any thread: the acceptor closes and every connection stops on the
    // listener's own thread; returns at once.
    void stop();

    // The bound port (useful for port "0").
    unsigned short port() const;
    // Whether run() has started listening.
    bool is_listening() const { return listening_.load(); }
    request_handler& handler() { return request_handler_; }
    connection_manager& manager() { return connection_manager_; }

    // The key password of an administrator-installed encrypted key
    // ("vessolin.ssl-key-password"); start-up sets it before the listener.
    static void set_key_password(const std::string& password);
    static std::string get_password();

private:
    void start_accept();
    void handle_accept(const boost::system::error_code& error);
    void start_flush();
    void configure_tls(const std::string& cert_folder);

    boost::asio::io_context io_context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    connection_manager connection_manager_;
    connection_ptr new_connection_;
    request_handler request_handler_;
    boost::asio::ssl::context context_;
    bool tls_;
    unsigned threads_;
    connection_limits limits_;
    std::atomic<bool> listening_{false};
    boost::asio::steady_timer flush_timer_{io_context_};
    // The requests that may ask PAM; joined first when the listener goes.
    boost::asio::thread_pool workers_{WORKERS};
    static constexpr unsigned WORKERS = 2;
};

}  // namespace server
}  // namespace http
