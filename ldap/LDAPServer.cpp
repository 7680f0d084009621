/*
 * Keeps one directory server's record behind a single mutex, so each accessor locks, copies or
 * assigns, and unlocks. A query reads its connection data from here and writes back a status and a
 * results text. update() starts that cycle again: it swaps the connection data, returns status and
 * results to their initial values, releases the lock and only then asks LDAPManager for a scan.
 * setResults() also moves the sync latch on, which ties a stored result to an earlier request.
 */
#include "ldap/LDAPServer.h"

#include <ostream>

#include "common/Json.h"
#include "common/ZLog.h"
#include "ldap/LDAPManager.h"

namespace tov_shared {

namespace {
// Only a negative port is replaced: -1 becomes 636 with ssl and 389 without, while 0 or 1389 stay
// as given.
int32_t portFor(int32_t port, bool ssl) {
    return port < 0 ? (ssl ? LDAPServer::DEFAULT_SSL_PORT : LDAPServer::DEFAULT_PORT) : port;
}
}  // namespace

LDAPServer::LDAPServer(const DeviceID& device_, const std::string& sid_, const std::string& host_,
                       int32_t port_, bool ssl_, const std::string& security_,
                       const std::string& principal_, const std::string& password_)
    : host(host_),
      port(portFor(port_, ssl_)),
      ssl(ssl_),
      security(security_),
      principal(principal_),
      password(password_),
      device(device_),
      sid(sid_),
      results(EMPTY_RESULTS) {}

// For a record that no shared_ptr owns, weak_from_this() yields null: the fields change but no
// scan is requested.
void LDAPServer::update(const DeviceID& device_, const std::string& sid_, const std::string& host_,
                        int32_t port_, bool ssl_, const std::string& security_,
                        const std::string& principal_, const std::string& password_) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        device = device_;
        sid = sid_;
        host = host_;
        port = portFor(port_, ssl_);
        ssl = ssl_;
        security = security_;
        principal = principal_;
        password = password_;
        // Reset in the same locked step as the connection data, so no reader sees the old server's
        // status or results beside the new host.
        status = LDAP_QUERY_PENDING;
        results = EMPTY_RESULTS;
    }
    // Outside the record's lock: the manager's locks come first.
    if (std::shared_ptr<LDAPServer> self = weak_from_this().lock())
        LDAPManager::getInstance()->requestScan(self);
}

DeviceID LDAPServer::getDeviceID() const {
    std::lock_guard<std::mutex> lock(mtx);
    return device;
}

void LDAPServer::setDeviceID(const DeviceID& device_) {
    std::lock_guard<std::mutex> lock(mtx);
    device = device_;
}

std::string LDAPServer::getSID() const {
    std::lock_guard<std::mutex> lock(mtx);
    return sid;
}

// One lock covers all six fields; calling the single getters in turn could pair an old host with a
// new password.
LDAPServer::Connection LDAPServer::getConnection() const {
    std::lock_guard<std::mutex> lock(mtx);
    return {host, port, ssl, security, principal, password};
}

std::string LDAPServer::getHost() const {
    std::lock_guard<std::mutex> lock(mtx);
    return host;
}

int32_t LDAPServer::getPort() const {
    std::lock_guard<std::mutex> lock(mtx);
    return port;
}

bool LDAPServer::isSSL() const {
    std::lock_guard<std::mutex> lock(mtx);
    return ssl;
}

std::string LDAPServer::getSecurity() const {
    std::lock_guard<std::mutex> lock(mtx);
    return security;
}

std::string LDAPServer::getPrincipal() const {
    std::lock_guard<std::mutex> lock(mtx);
    return principal;
}

std::string LDAPServer::getPassword() const {
    std::lock_guard<std::mutex> lock(mtx);
    return password;
}

int32_t LDAPServer::getStatus() const {
    std::lock_guard<std::mutex> lock(mtx);
    return status;
}

void LDAPServer::setStatus(int32_t status_) {
    std::lock_guard<std::mutex> lock(mtx);
    status = status_;
}

bool LDAPServer::isRemoved() const {
    std::lock_guard<std::mutex> lock(mtx);
    return removed;
}

void LDAPServer::setRemoved(bool removed_) {
    std::lock_guard<std::mutex> lock(mtx);
    removed = removed_;
}

int32_t LDAPServer::getSyncStatus() const {
    std::lock_guard<std::mutex> lock(mtx);
    return syncStatus;
}

void LDAPServer::setSyncStatus(int32_t value) {
    std::lock_guard<std::mutex> lock(mtx);
    syncStatus = value;
}

std::string LDAPServer::getResultsJson() const {
    std::lock_guard<std::mutex> lock(mtx);
    return results;
}

// Text and latch change under one lock, so whoever sees LDAP_SYNC_SET also finds the new results
// in place.
void LDAPServer::setResults(const JsonNode* tree) {
    std::lock_guard<std::mutex> lock(mtx);
    results = Json::toString(tree);
    // Only a latched sync advances. An idle one stays idle, so a routine scan does not look like
    // an answer to a request, and one already set stays set.
    if (syncStatus == LDAP_SYNC_LATCHED) {
        ZLOG_INFO << "since current sync status is LDAP_SYNC_LATCHED, now marking to LDAP_SYNC_SET";
        syncStatus = LDAP_SYNC_SET;
    } else {
        ZLOG_INFO << "current sync status is " << syncStatus;
    }
}

// The port is already resolved here, so records created with -1 and with 389, both without ssl,
// give the same key.
std::string LDAPServer::getKey() const {
    std::lock_guard<std::mutex> lock(mtx);
    return device.getID() + ":" + sid + ":" + host + ":" + std::to_string(port) + ":" +
           (ssl ? "1" : "0") + ":" + security + ":" + principal;
}

// Each getter takes the lock for itself, so never stream a record while holding its mutex:
// std::mutex is not recursive.
std::ostream& operator<<(std::ostream& os, const LDAPServer& server) {
    return os << "LDAP Server, device=" << server.getDeviceID()
              << ", SID=" << server.getSID() << ", host=" << server.getHost()
              << ", port=" << server.getPort() << ", ssl=" << (server.isSSL() ? "true" : "false")
              << ", security=" << server.getSecurity() << ", principal=" << server.getPrincipal();
}

}  // namespace tov_shared
