// The process-wide master list of LDAP directory servers. The configuration
// reader fills it at start-up, the service connection adds and removes
// servers at run time, and the configuration writer persists it.
//
// Lock order: the settings object's lock and DataHandler::mtx are taken
// before this manager's lock; code holding this lock never calls back into
// the account operations of the settings object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ldap/LDAPServer.h"
#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class LDAPManager {
public:
    static LDAPManager* getInstance() { return &instance; }
    static bool isEnabled() { return true; }
    // Lets the settings store read and write the "ldap-server<N>" sections
    // through this manager's list; once, before the configuration is read.
    static void installInSettings();

    // The manager takes the server over. A server whose SID is listed already
    // is not listed again: the listed one takes over the new device id.
    // Always true.
    bool addServer(std::shared_ptr<LDAPServer> server, bool requestScan);
    std::vector<std::shared_ptr<LDAPServer>> getServers() const;
    std::shared_ptr<LDAPServer> findServer(const std::string& sid) const;
    // Every listed server of the device (ids compared exactly) is marked
    // removed and taken out of the list; the others keep their order.
    void removeServersOfCode(const DeviceID& device);

    // Asks for a scan of one server. Directory scans are not part of this
    // build yet: the request is logged and nothing runs; false.
    bool requestScan(const std::shared_ptr<LDAPServer>& server);

private:
    LDAPManager() = default;

    static LDAPManager instance;

    mutable std::recursive_mutex mtx;  // the master list
    std::vector<std::shared_ptr<LDAPServer>> servers;
};

}  // namespace tov_shared
