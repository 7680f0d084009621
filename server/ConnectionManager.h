// The live connections of one listener and its peer filter: level 0 serves
// loopback peers only, 1 also private (LAN) IPv4 peers, 2 every peer. The
// filter and the bounds on simultaneous connections apply to each accepted
// connection before a byte is read: one peer address (every address on its
// own, loopback ones too) holds a few of the slots only, and when every
// slot is taken the address holding the most connections (more than the
// newcomer's will) gives its oldest connection that has no request head
// and has received nothing for a second (or nothing at all since it
// connected), so idle or churning peers cannot
// hold the listener nor take a moving handshake's slot. Refusals and
// evictions are logged by count (FloodLog).
#pragma once

#include <cstdint>
#include <mutex>
#include <map>
#include <string>

#include "server/Connection.h"
#include "server/FloodLog.h"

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
    // and the bounds leave room, or make it by closing an idle connection of
    // a heavier address (see above); otherwise closes it.
    void start(connection_ptr c);
    void stop(connection_ptr c);
    void stopAll();
    size_t size();
    // The count log of this listener's connection floods.
    FloodLog& flood() { return flood_; }

private:
    // Guards connections_; a leaf. Held while a connection is started or
    // stopped, which only begins or cancels asynchronous work: a
    // connection's handlers, which call stop, run later on a server thread.
    struct slot {
        std::string address;
        uint64_t order;  // of acceptance
    };
    // The connection that gives its slot to a newcomer whose address will
    // hold newcomer connections; end when none may.
    std::map<connection_ptr, slot>::iterator evictable(const std::map<std::string, size_t>& held, size_t newcomer);

    FloodLog flood_;
    std::mutex mtx_;
    std::map<connection_ptr, slot> connections_;
    uint64_t accepted_ = 0;
    int level_ = 0;
    const size_t max_connections_;
    const size_t max_per_address_;
};

}  // namespace server
}  // namespace http
