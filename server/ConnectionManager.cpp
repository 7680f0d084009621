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

void connection_manager::start(connection_ptr c) {
    boost::system::error_code error;
    const auto peer = c->socket().remote_endpoint(error);
    const std::string address = error ? std::string() : peer.address().to_string();
    const bool local = !error && peer.address().is_loopback();
    const bool lan = !error && peer.address().is_v4() && tov_shared::Interface::isPrivateAddress(address);
    ZLOG_TRACE << "Validating incoming connection from address: " << address;
    if (!error && is_allowed(local, lan)) {
        std::lock_guard<std::mutex> lock(mtx_);
        size_t from_address = 0;
        auto idlest = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->second.address == address) ++from_address;
            if (!it->first->has_head() && (idlest == connections_.end() || it->second.order < idlest->second.order))
                idlest = it;
        }
        if (from_address >= max_per_address_) {
            ZLOG_WARNING << "Too many connections from " << address << ", breaking connection";
            c->stop();
            return;
        }
        if (connections_.size() >= max_connections_) {
            if (idlest == connections_.end()) {
                ZLOG_WARNING << "Too many connections, breaking connection from " << address;
                c->stop();
                return;
            }
            ZLOG_WARNING << "Too many connections, breaking the idle connection from " << idlest->second.address;
            idlest->first->stop();
            connections_.erase(idlest);
        }
        ZLOG_TRACE << "Connection from addresss " << address << " satisfies filter level=" << level_;
        connections_.emplace(c, slot{address, ++accepted_});
        c->start();
        return;
    }
    ZLOG_WARNING << "Connection from addresss " << address << " does NOT satisfy filter level=" << level_;
    ZLOG_WARNING << "Breaking connection from " << address;
    stop(c);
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
