// One SMB share mounted on the local file system: where it lives on the
// network, where it is mounted, and as whom (SMB user and domain, and the
// local account it is mounted for). A plain copyable value; the
// process-wide list of them is CfgShare::local_shares.
#pragma once

#include <iosfwd>
#include <string>

namespace tov_shared {

class LocalShare {
public:
    // The "not found" value: every text empty, not valid.
    LocalShare() = default;
    LocalShare(const std::string& networkLocation, const std::string& mappedName,
               const std::string& user, const std::string& domain,
               const std::string& account = std::string());

    std::string getNetworkLocation() const { return networkLocation; }
    std::string getMappedName() const { return mappedName; }
    std::string getUser() const { return user; }
    std::string getDomain() const { return domain; }
    std::string getAccount() const { return account; }
    bool isValid() const { return !networkLocation.empty(); }

private:
    std::string networkLocation;  // for example //server/share
    std::string mappedName;       // the local mount path
    std::string user;
    std::string domain;
    std::string account;  // the local account whose files the mount shows
};

std::ostream& operator<<(std::ostream& os, const LocalShare& share);

}  // namespace tov_shared
