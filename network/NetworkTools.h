// Entry points of the SMB tool layer. Built on the caller's stack for one
// request; each call runs on a LinuxNetwork of its own (see there for how
// the tools are run). What the probe learns is kept for the process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/CfgMount.h"
#include "config/CfgShare.h"
#include "config/LocalShare.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {

class SMBServerList;

class NetworkTools {
public:
    NetworkTools();
    // Mounts below mountRoot instead of FileTools::getMountRoot (tests).
    explicit NetworkTools(std::string mountRoot);

    // Whether network browsing is possible: smbclient and nmblookup of the
    // system and arp-scan in the installation folder, each a trusted tool.
    // Probed on the first call only.
    bool isNetworkAvailable();

    // The disk shares of the server, none ending in "$". network_inaccessible
    // when the account has no user; network_authentication_exception for a
    // refused login; traversable_exception for any other failure.
    std::vector<std::string> getAvailableShares(const std::string& serverName, CfgShare* account,
                                                CfgMount* mount, int32_t attempt);
    // Appends the children of location (or, with describeItself, the entry
    // itself) to infos; an empty location is the share's root.
    void listDirectory(const std::string& serverName, CfgShare* account, CfgMount* mount,
                       const std::string& shareName, const std::string& location,
                       std::vector<LightResourceInfo>& infos, bool describeItself, int32_t attempt);
    // Fetches the file to localPath; file_not_found_exception when the tool
    // failed without a status.
    void getFile(const std::string& serverName, CfgShare* account, CfgMount* mount,
                 const std::string& shareName, const std::string& remotePath,
                 const std::string& localPath, int32_t attempt);
    // Adds the servers of the ARP cache's addresses that answer with a name
    // and a workgroup. Once stop (which outlives the call) is set, no query
    // starts and running ones end.
    void findServers(CfgShare* account, SMBServerList* servers, const std::atomic<bool>* stop = nullptr);

    // A new file of three lines (username=, password=, domain=), mode 0600,
    // created exclusively in a private folder of its own under the temporary
    // directory, as the process's own user. io_exception when it cannot be
    // written; invalid_argument_exception, before anything is written, for a
    // value that holds CR, LF or NUL.
    static std::string createCredentialFile(const std::string& user, const std::string& password,
                                            const std::string& domain);
    // Removes the file and its private folder; nothing for an empty path.
    // The file layer's error when an existing file cannot be removed.
    static void removeCredentialFile(const std::string& path);

    // Mounts the share networkLocation ("//server/share") with the mount
    // record's credentials for the account's local user (files 0600, folders
    // 0700, owned by that user) below the mount root, one mount point per
    // location, account, user and domain. share is not read. The output
    // record is filled before the mount is tried; on success networkLocation
    // becomes the mount point. traversable_exception for a missing share,
    // network_authentication_exception for any other failed mount,
    // network_inaccessible without a local account.
    void mapShare(CfgShare* account, CfgMount* mount, const std::string& serverName,
                  const std::string& shareName, std::string& networkLocation, LocalShare& localShare);
    // The server's IPv4 address from nmblookup, or an empty text.
    std::string resolveServerIP(const std::string& serverName);
    // traversable_exception when mount.cifs said the share does not exist.
    void checkMountError(const std::vector<std::string>& lines, const std::string& networkLocation);

    std::string getMountRoot() const { return mountRoot; }

private:
    std::mutex mtx;  // one mount of this object at a time; mapShare never re-enters
    std::string mountRoot;
};

}  // namespace tov_shared
