// The live connections of one listener and its peer filter: level 0 serves
// loopback peers only, 1 also private (LAN) IPv4 peers, 2 every peer. The
// filter and the bounds on simultaneous connections apply to each accepted
// connection before a byte is read: one peer address (every address on its
// own, loopback ones too) holds a few of the slots only, and when every
// slot is taken the oldest connection still without a request head gives
// its slot to the newcomer, so idle peers cannot hold the listener.
#pragma once

#include <cstdint>
#include <mutex>
#include <map>
#include <string>

#include "server/Connection.h"

namespace http {
namespace server {

class connection_manager {
public:
    explicit connection_manager(size_t max_connections = 64, size_t max_per_address = 16)
        : max_connections_(max_connections), max_per_address_(max_per_address) {}
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    // "ALL" (level 2 only with ssl_server::_SSL_SERVER_ALLOW_ALL, else 1),
    // "LAN" (1), anything else 0; letter case ignored.
    void set_filter(const std::string& binding);
    int filter_level() const { return level_; }
    bool is_allowed(bool local, bool lan) const;

    // Registers and starts the connection when its peer passes the filter
    // and the bounds leave room, or make it by closing the oldest connection
    // without a request head; otherwise closes it.
    void start(connection_ptr c);
    void stop(connection_ptr c);
    void stopAll();
    size_t size();

private:
    // Guards connections_; a leaf. Held while a connection is started or
    // stopped, which only begins or cancels asynchronous work: a
    // connection's handlers, which call stop, run later on a server thread.
    struct slot {
        std::string address;
        uint64_t order;  // of acceptance
    };
    std::mutex mtx_;
    std::map<connection_ptr, slot> connections_;
    uint64_t accepted_ = 0;
    int level_ = 0;
    const size_t max_connections_;
    const size_t max_per_address_;
};

}  // namespace server
}  // namespace http
