#include "ldap/LDAPManager.h"

#include <algorithm>

#include "common/ZLog.h"
#include "config/IDirectoryServers.h"

namespace tov_shared {

LDAPManager LDAPManager::instance;

namespace {

// The master list as the settings store sees it.
class SettingsDirectory : public IDirectoryServers {
public:
    void addServer(const Record& r) override {
        LDAPManager::getInstance()->addServer(
            std::make_shared<LDAPServer>(DeviceID(r.did), r.sid, r.host, r.port, r.ssl, r.security,
                                         r.principal, r.password),
            false);
    }
    std::vector<Record> getServers() override {
        std::vector<Record> records;
        for (const auto& server : LDAPManager::getInstance()->getServers()) {
            Record r;
            r.did = server->getDeviceID().getID();
            r.sid = server->getSID();
            r.host = server->getHost();
            r.port = server->getPort();
            r.ssl = server->isSSL();
            r.security = server->getSecurity();
            r.principal = server->getPrincipal();
            r.password = server->getPassword();
            records.push_back(std::move(r));
        }
        return records;
    }
    void removeServersOfDevice(const std::string& did) override {
        LDAPManager::getInstance()->removeServersOfCode(DeviceID(did));
    }
};

}  // namespace

void LDAPManager::installInSettings() {
    static SettingsDirectory directory;
    IDirectoryServers::install(&directory);
}

bool LDAPManager::addServer(std::shared_ptr<LDAPServer> server, bool scan) {
    if (!server) return true;
    std::lock_guard<std::recursive_mutex> lock(mtx);
    std::shared_ptr<LDAPServer> listed = findServer(server->getSID());
    if (listed) {
        ZLOG_INFO << "Attempt to add duplicate LDAP server to master server list: " << *server;
        ZLOG_INFO << "Adjusting provider DID to match updated owner";
        listed->setDeviceID(server->getDeviceID());
        return true;
    }
    ZLOG_INFO << "Adding LDAP server to master server list: " << *server;
    servers.push_back(server);
    if (scan) requestScan(server);
    return true;
}

std::vector<std::shared_ptr<LDAPServer>> LDAPManager::getServers() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return servers;
}

std::shared_ptr<LDAPServer> LDAPManager::findServer(const std::string& sid) const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    for (const auto& server : servers)
        if (server->getSID() == sid) return server;
    return nullptr;
}

void LDAPManager::removeServersOfCode(const DeviceID& device) {
    const std::string id = device.getID();
    std::lock_guard<std::recursive_mutex> lock(mtx);
    auto owned = [&id](const std::shared_ptr<LDAPServer>& server) {
        return server->getDeviceID().getID() == id;
    };
    for (const auto& server : servers) {
        if (!owned(server)) continue;
        ZLOG_INFO << "Removing LDAP server from master server list: "
                  << static_cast<const void*>(server.get());
        server->setRemoved(true);
    }
    servers.erase(std::remove_if(servers.begin(), servers.end(), owned), servers.end());
}

bool LDAPManager::requestScan(const std::shared_ptr<LDAPServer>& server) {
    if (server) ZLOG_INFO << "LDAP server scan not available, request ignored for: " << *server;
    return false;
}

}  // namespace tov_shared
