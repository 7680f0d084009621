#include "server/ConnectionManager.h"

#include <boost/algorithm/string/predicate.hpp>

#include "common/Interface.h"
#include "common/ZLog.h"
#include "server/SslServer.h"

namespace http {
namespace server {

void connection_manager::set_filter(const std::string& binding) {
    if (boost::algorithm::iequals(binding, "ALL"))
        level_ = ssl_server::_SSL_SERVER_ALLOW_ALL.load() ? 2 : 1;
    else if (boost::algorithm::iequals(binding, "LAN"))
        level_ = 1;
    else
        level_ = 0;
}

bool connection_manager::is_allowed(bool local, bool lan) const {
    if (local) return true;
    if (lan) return level_ >= 1;
    return level_ >= 2;
}

namespace {

// What the count lines call each flood.
const char* const REFUSED = "connections refused from";
const char* const EVICTED = "connections closed for newcomers from";
// A connection that has received nothing for this long (or nothing at all)
// may give its slot.
const std::chrono::milliseconds IDLE_BEFORE_EVICTION(1000);

}  // namespace

void connection_manager::start(connection_ptr c) {
    boost::system::error_code error;
    const auto peer = c->socket().remote_endpoint(error);
    const std::string address = error ? std::string() : peer.address().to_string();
    const bool local = !error && peer.address().is_loopback();
    const bool lan = !error && peer.address().is_v4() && tov_shared::Interface::isPrivateAddress(address);
    ZLOG_TRACE << "Validating incoming connection from address: " << address;
    if (!error && is_allowed(local, lan)) {
        std::lock_guard<std::mutex> lock(mtx_);
        std::map<std::string, size_t> held;
        for (const auto& entry : connections_) ++held[entry.second.address];
        const size_t from_address = held[address];
        if (from_address >= max_per_address_) {
            if (flood_.first(REFUSED, address))
                ZLOG_WARNING << "Too many connections from " << address << ", breaking connection";
            c->stop();
            return;
        }
        if (connections_.size() >= max_connections_) {
            const auto victim = evictable(held, from_address + 1);
            if (victim == connections_.end()) {
                if (flood_.first(REFUSED, address))
                    ZLOG_WARNING << "Too many connections, breaking connection from " << address;
                c->stop();
                return;
            }
            if (flood_.first(EVICTED, victim->second.address))
                ZLOG_WARNING << "Too many connections, breaking the idle connection from " << victim->second.address;
            victim->first->stop();
            connections_.erase(victim);
        }
        ZLOG_TRACE << "Connection from addresss " << address << " satisfies filter level=" << level_;
        connections_.emplace(c, slot{address, ++accepted_});
        c->start();
        return;
    }
    if (flood_.first(REFUSED, address)) {
        ZLOG_WARNING << "Connection from addresss " << address << " does NOT satisfy filter level=" << level_;
        ZLOG_WARNING << "Breaking connection from " << address;
    }
    stop(c);
}

// Only an address holding more connections than the newcomer's will gives
// a slot, so a churning peer never displaces a lighter one, and the
// heaviest gives first. Of its connections, the oldest still without a
// request head that has received nothing for a second, or nothing since it
// connected: a handshake or head that is moving keeps its slot.
std::map<connection_ptr, connection_manager::slot>::iterator connection_manager::evictable(
    const std::map<std::string, size_t>& held, size_t newcomer) {
    auto victim = connections_.end();
    size_t victim_held = 0;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const size_t count = held.at(it->second.address);
        if (count <= newcomer || count < victim_held) continue;
        if (count == victim_held && it->second.order > victim->second.order) continue;
        if (it->first->has_head() || !it->first->is_stalled(IDLE_BEFORE_EVICTION)) continue;
        victim = it;
        victim_held = count;
    }
    return victim;
}

void connection_manager::stop(connection_ptr c) {
    std::lock_guard<std::mutex> lock(mtx_);
    connections_.erase(c);
    c->stop();
}

void connection_manager::stopAll() {
    std::lock_guard<std::mutex> lock(mtx_);
    for (const auto& entry : connections_) entry.first->stop();
    connections_.clear();
}

size_t connection_manager::size() {
    std::lock_guard<std::mutex> lock(mtx_);
    return connections_.size();
}

}  // namespace server
}  // namespace http
