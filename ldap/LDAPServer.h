// One LDAP directory server that the service registered for a device: its
// connection data, the status of its last query, that query's results text
// as reported to the service, and the sync latch through which the service
// collects the results of a contact synchronisation it asked for. Records
// are shared between the manager's master list, scan threads, the service
// connection and the configuration writer, so every field sits under the
// record's own lock and getters hand out copies.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

struct JsonNode;

// Status of a query, and the codes of the service's LDAP requests.
enum LDAP_STATUS : int32_t {
    LDAP_QUERY_SUCCESS = 1100,
    LDAP_QUERY_PENDING = 1101,
    LDAP_QUERY_INIT_FAILED = 1102,
    LDAP_QUERY_BIND_FAILED = 1103,
    LDAP_QUERY_ROOT_DSE_FAILED = 1104,
    LDAP_QUERY_NO_NAMING_CONTEXT = 1105,
    LDAP_QUERY_SEARCH_FAILED = 1106,
    LDAP_SERVER_ADD_FAILED = 1107,
    LDAP_SERVER_NOT_FOUND = 1108,
    LDAP_SYNC_ALREADY_ACTIVE = 1110,
    LDAP_SYNC_SCAN_PENDING = 1111,
    LDAP_SYNC_NOT_READY = 1112,
    LDAP_SYNC_SCAN_STARTED = 1113,
};

// The contact synchronisation handshake: requested (latched), then results
// stored since the request (set), then collected (idle again).
enum LDAP_SYNC_STATUS : int32_t {
    LDAP_SYNC_IDLE = 0,
    LDAP_SYNC_LATCHED = 1,
    LDAP_SYNC_SET = 2,
};

class LDAPServer : public std::enable_shared_from_this<LDAPServer> {
public:
    static constexpr int32_t DEFAULT_PORT = 389;
    static constexpr int32_t DEFAULT_SSL_PORT = 636;
    static constexpr const char* EMPTY_RESULTS = "{\"context\":[]}";

    // A negative port selects the protocol's standard port.
    LDAPServer(const DeviceID& device, const std::string& sid, const std::string& host,
               int32_t port, bool ssl, const std::string& security,
               const std::string& principal, const std::string& password);
    LDAPServer(const LDAPServer&) = delete;
    LDAPServer& operator=(const LDAPServer&) = delete;

    // Replaces the connection data (same port rule), forgets status and
    // results, then asks the manager for a lazy scan of this record (the
    // record must be held by a shared_ptr). Removed flag and latch stay.
    void update(const DeviceID& device, const std::string& sid, const std::string& host,
                int32_t port, bool ssl, const std::string& security,
                const std::string& principal, const std::string& password);

    // What a query connects and binds with, read in one step: an update
    // that comes while a query runs is seen whole or not at all.
    struct Connection {
        std::string host;
        int32_t port = 0;
        bool ssl = false;
        std::string security;
        std::string principal;
        std::string password;  // plain; never logged
    };
    Connection getConnection() const;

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
    bool isRemoved() const;
    void setRemoved(bool removed);
    int32_t getSyncStatus() const;
    void setSyncStatus(int32_t value);

    std::string getResultsJson() const;
    // Stores the unformatted print of the tree (which stays the caller's);
    // a latched sync becomes set.
    void setResults(const JsonNode* tree);

    // Device id, SID, host, port, ssl (0/1), security, principal joined by
    // ":": what makes two scans comparable. Never the password.
    std::string getKey() const;

private:
    // Every field below. Innermost of the directory locks: nothing is called
    // while it is held (update() asks the manager for a scan after it).
    mutable std::mutex mtx;
    std::string host;
    int32_t port;
    bool ssl;
    std::string security;
    std::string principal;
    std::string password;
    DeviceID device;
    std::string sid;
    std::string results;
    int32_t status = LDAP_QUERY_PENDING;
    bool removed = false;
    int32_t syncStatus = LDAP_SYNC_IDLE;
};

// "LDAP Server, device=..., SID=..., host=..., port=..., ssl=..., security=...,
// principal=..."; the password is never part of it.
std::ostream& operator<<(std::ostream& os, const LDAPServer& server);

}  // namespace tov_shared
