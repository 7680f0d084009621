#include "ldap/LDAPServer.h"

#include <ostream>

namespace tov_shared {

namespace {
const char* const EMPTY_RESULTS = "{\"context\":[]}";
}

LDAPServer::LDAPServer(const DeviceID& device_, const std::string& sid_, const std::string& host_,
                       int32_t port_, bool ssl_, const std::string& security_,
                       const std::string& principal_, const std::string& password_)
    : device(device_),
      sid(sid_),
      host(host_),
      port(port_ < 0 ? (ssl_ ? DEFAULT_SSL_PORT : DEFAULT_PORT) : port_),
      ssl(ssl_),
      security(security_),
      principal(principal_),
      password(password_),
      results(EMPTY_RESULTS) {}

DeviceID LDAPServer::getDeviceID() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return device;
}

void LDAPServer::setDeviceID(const DeviceID& device_) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    device = device_;
}

std::string LDAPServer::getSID() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return sid;
}

std::string LDAPServer::getHost() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return host;
}

int32_t LDAPServer::getPort() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return port;
}

bool LDAPServer::isSSL() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return ssl;
}

std::string LDAPServer::getSecurity() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return security;
}

std::string LDAPServer::getPrincipal() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return principal;
}

std::string LDAPServer::getPassword() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return password;
}

int32_t LDAPServer::getStatus() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return status;
}

void LDAPServer::setStatus(int32_t status_) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    status = status_;
}

std::string LDAPServer::getResultsJson() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return results;
}

bool LDAPServer::isRemoved() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return removed;
}

void LDAPServer::setRemoved(bool removed_) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    removed = removed_;
}

std::ostream& operator<<(std::ostream& os, const LDAPServer& server) {
    return os << "LDAP Server, device=" << server.getDeviceID()
              << ", SID=" << server.getSID() << ", host=" << server.getHost()
              << ", port=" << server.getPort() << ", ssl=" << (server.isSSL() ? "true" : "false")
              << ", security=" << server.getSecurity() << ", principal=" << server.getPrincipal();
}

}  // namespace tov_shared
