/*
 * Binds a TCP port at construction, then accepts connections on one io_context and hands them to
 * the connection manager. run starts two chains that re-arm themselves, one of accepts and one of
 * a one-second flush timer, and returns when both have ended and no other work is left. stop ends
 * them by closing the acceptor and cancelling the timer. The key password is shared by the whole
 * process and is read while a TLS listener is being constructed, so it has to be set before that.
 */
#include "server/SslServer.h"

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/ZLog.h"
#include "server/TlsIdentity.h"

namespace http {
namespace server {

namespace {

// Guards the password between set_key_password and the TLS callback; get_password returns a copy,
// so no reference outlives the lock.
std::mutex passwordMtx;
std::string& keyPassword() {
    static std::string password = "Tq1nJqV9hCz0MoK0";
    return password;
}

// Named options: no protocol older than TLS 1.2, no compression, no
// renegotiation by the client, a fresh (EC)DH key per handshake.
const long TLS_OPTIONS = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                         SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
                         SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE;
// Forward-secret AES-GCM suites for TLS 1.2 (TLS 1.3 keeps its own).
const char* const CIPHERS = "ECDHE+AESGCM:DHE+AESGCM";

}  // namespace

std::atomic<bool> ssl_server::_SSL_SERVER_ALLOW_ALL{false};

void ssl_server::set_key_password(const std::string& password) {
    std::lock_guard<std::mutex> lock(passwordMtx);
    keyPassword() = password;
}

std::string ssl_server::get_password() {
    std::lock_guard<std::mutex> lock(passwordMtx);
    return keyPassword();
}

ssl_server::ssl_server(const std::string& binding, const std::string& port, const std::string& doc_root, bool tls,
                       unsigned threads)
    : ssl_server(binding, port, doc_root, tls, threads, TlsIdentity::defaultFolder(), connection_limits(),
                 std::chrono::seconds(3)) {}

ssl_server::ssl_server(const std::string& binding, const std::string& port, const std::string& doc_root, bool tls,
                       unsigned threads, const std::string& cert_folder, const connection_limits& limits,
                       std::chrono::milliseconds retry_wait)
    : acceptor_(io_context_),
      connection_manager_(limits.max_connections, limits.max_per_address),
      request_handler_(doc_root),
      context_(boost::asio::ssl::context::tls_server),
      tls_(tls),
      threads_(threads),
      limits_(limits) {
    // Comes before the bind, so an unusable certificate or key fails without taking the port. A
    // plain listener leaves the context as constructed.
    if (tls_) configure_tls(cert_folder);
    // The binding text goes to the manager as a filter and does not pick an interface: the socket
    // below is bound to every local IPv4 address.
    connection_manager_.set_filter(binding);

    // stoi stops at the first character that is no digit, so "80x" gives 80 with used at 2 of 3
    // and is turned away; text without a number makes stoi itself throw.
    size_t used = 0;
    const int number = std::stoi(port, &used, 10);
    if (used != port.size()) throw std::invalid_argument("Port is not a decimal number: " + port);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(),
                                                  static_cast<unsigned short>(number & 0xFFFF));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    for (int attempt = 1;; ++attempt) {
        boost::system::error_code error;
        acceptor_.bind(endpoint, error);
        if (!error) break;
        // The tenth failure throws before sleeping, so there are at most nine waits: 27 s at 3 s
        // each.
        if (attempt == 10) throw std::runtime_error("Unable to bind listener port " + port + ": " + error.message());
        ZLOG_INFO << "Waiting for existing listener bind to be released, port=" << port;
        std::this_thread::sleep_for(retry_wait);
    }
}

ssl_server::~ssl_server() {
    // A request still at PAM finishes before the handler and manager go.
    workers_.join();
}

void ssl_server::configure_tls(const std::string& cert_folder) {
    ZLOG_INFO << "HTTP server certificate location: " << cert_folder;
    const TlsIdentity identity = TlsIdentity::ensure(cert_folder);
    context_.set_options(TLS_OPTIONS);
    SSL_CTX* ctx = context_.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        throw std::runtime_error("Unable to set the minimum TLS version");
    // Must be in place before the key is loaded below, as an encrypted key is decrypted during
    // that call.
    context_.set_password_callback(
        [](std::size_t, boost::asio::ssl::context::password_purpose) { return get_password(); });
    // The certificate goes first so that loading the key also checks that the two belong together;
    // both calls throw on failure.
    context_.use_certificate_chain_file(identity.certificate);
    context_.use_private_key_file(identity.key, boost::asio::ssl::context::pem);
    // DH parameters sized to the certificate (2048 bits or more).
    SSL_CTX_set_dh_auto(ctx, 1);
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
        ZLOG_WARNING << "EC_KEY_new_by_curve_name failed to generate required temp data";
    if (SSL_CTX_set_cipher_list(ctx, CIPHERS) != 1) throw std::runtime_error("No usable TLS cipher suite");
}

unsigned short ssl_server::port() const {
    boost::system::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void ssl_server::run() {
    acceptor_.listen(128);
    // Set after listen, so whoever sees it true can already connect. Both chains are armed before
    // io_context_.run, which returns at once when it has no work.
    listening_ = true;
    start_accept();
    start_flush();
    if (threads_ == 0) {
        io_context_.run();
        return;
    }
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads_; ++i) workers.emplace_back([this] { io_context_.run(); });
    for (std::thread& t : workers) t.join();
}

void ssl_server::stop() {
    boost::asio::post(io_context_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        connection_manager_.stopAll();
        // The connection still waiting for a peer has not been given to the manager, so stopAll
        // does not reach it.
        if (new_connection_) new_connection_->stop();
        flush_timer_.cancel();
    });
}

// The count lines of floods, written once their period is over.
void ssl_server::start_flush() {
    flush_timer_.expires_after(std::chrono::seconds(1));
    flush_timer_.async_wait([this](const boost::system::error_code& error) {
        // A timer that expired just before stop cancelled it reports no error, so the acceptor is
        // checked too; otherwise the chain would re-arm and keep run from returning.
        if (error || !acceptor_.is_open()) return;
        connection_manager_.flood().flush();
        request_handler_.guesses().flush();
        start_flush();
    });
}

void ssl_server::start_accept() {
    new_connection_ =
        std::make_shared<connection>(io_context_, connection_manager_, request_handler_, context_, tls_, limits_,
                                     workers_);
    acceptor_.async_accept(new_connection_->socket(),
                           [this](const boost::system::error_code& error) { handle_accept(error); });
}

void ssl_server::handle_accept(const boost::system::error_code& error) {
    // Closing the acceptor completes the pending accept with an error, and returning here ends the
    // chain. After any other error the unused connection is replaced and accepting goes on.
    if (!acceptor_.is_open()) return;
    if (!error) connection_manager_.start(new_connection_);
    start_accept();
}

}  // namespace server
}  // namespace http
