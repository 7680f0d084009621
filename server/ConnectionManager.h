// The live connections of one listener and its peer filter: level 0 serves
// loopback peers only, 1 also private (LAN) IPv4 peers, 2 every peer. The
// filter and a bound on simultaneous connections apply to each accepted
// connection before a byte is read.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "server/Connection.h"

namespace http {
namespace server {

class connection_manager {
public:
    explicit connection_manager(size_t max_connections = 64) : max_connections_(max_connections) {}
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    // "ALL" (level 2 only with ssl_server::_SSL_SERVER_ALLOW_ALL, else 1),
    // "LAN" (1), anything else 0; letter case ignored.
    void set_filter(const std::string& binding);
    int filter_level() const { return level_; }
    bool is_allowed(bool local, bool lan) const;

    // Registers and starts the connection when its peer passes the filter
    // and the bound leaves room; otherwise closes it.
    void start(connection_ptr c);
    void stop(connection_ptr c);
    void stopAll();
    size_t size();

private:
    // Guards connections_; a leaf. Held while a connection is started or
    // stopped, which only begins or cancels asynchronous work: a
    // connection's handlers, which call stop, run later on a server thread.
    std::mutex mtx_;
    std::set<connection_ptr> connections_;
    int level_ = 0;
    const size_t max_connections_;
};

}  // namespace server
}  // namespace http
