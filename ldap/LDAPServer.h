// One LDAP directory server that the service registered for a device: its
// connection data, the status of its last query and the results text that is
// reported to the service. Records are shared between the manager's master
// list, scan threads and the configuration writer, so every field sits under
// the record's own lock and getters hand out copies.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class LDAPServer {
public:
    static constexpr int32_t LDAP_QUERY_SUCCESS = 1100;
    static constexpr int32_t LDAP_QUERY_PENDING = 1101;
    static constexpr int32_t DEFAULT_PORT = 389;
    static constexpr int32_t DEFAULT_SSL_PORT = 636;

    // A negative port selects the protocol's standard port.
    LDAPServer(const DeviceID& device, const std::string& sid, const std::string& host,
               int32_t port, bool ssl, const std::string& security,
               const std::string& principal, const std::string& password);
    LDAPServer(const LDAPServer&) = delete;
    LDAPServer& operator=(const LDAPServer&) = delete;

    DeviceID getDeviceID() const;
    void setDeviceID(const DeviceID& device);
    std::string getSID() const;
    std::string getHost() const;
    int32_t getPort() const;
    bool isSSL() const;
    std::string getSecurity() const;
    std::string getPrincipal() const;
    std::string getPassword() const;  // plain; never logged

    int32_t getStatus() const;
    void setStatus(int32_t status);
    std::string getResultsJson() const;
    bool isRemoved() const;
    void setRemoved(bool removed);

private:
    mutable std::recursive_mutex mtx;
    DeviceID device;
    std::string sid;
    std::string host;
    int32_t port;
    bool ssl;
    std::string security;
    std::string principal;
    std::string password;
    int32_t status = LDAP_QUERY_PENDING;
    std::string results;
    bool removed = false;
};

// "LDAP Server, device=..., SID=..., host=..., port=..., ssl=..., security=...,
// principal=..."; the password is never part of it.
std::ostream& operator<<(std::ostream& os, const LDAPServer& server);

}  // namespace tov_shared
