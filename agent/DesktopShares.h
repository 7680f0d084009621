// The folders a desktop device offers at the top of its virtual tree, and
// the device's SMB read and write checks. The list comes from "shares.lst"
// (written by the utility script's folders command) or, when that file is
// missing or unusable, from a fixed pattern over the account's home folder.
// The parsed Samba configuration keeps folders that Samba would hide from
// the account hidden here too.
//
// The list and the Samba configuration change only during generateShares,
// which runs on the thread building the device; the checks read them without
// a lock from the command threads.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>
#include <vector>

#include "agent/ISMBManager.h"
#include "config/SMBConfig.h"
#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class CfgSettings;
class File;
class User;

// ResourceType numbers of the share records.
enum ResourceTypeValue : int32_t {
    RT_DEFAULT = 0, RT_ROOT = 1, RT_NETWORK = 2, RT_HOME = 3, RT_DOCUMENTS = 4, RT_MUSIC = 5,
    RT_PICTURES = 6, RT_VIDEOS = 7, RT_DOWNLOADS = 8, RT_DESKTOP = 9, RT_DEVICES = 10,
    RT_SERVER = 11, RT_UPNP = 12, RT_MEDIA = 13, RT_REPORTS = 14, RT_REPORT = 15
};

class DesktopShares : public ISMBManager {
public:
    // user is not owned. settings and appFolder default to the process's
    // configuration and application folder.
    explicit DesktopShares(User* user);
    DesktopShares(User* user, CfgSettings* settings, const std::string& appFolder);
    ~DesktopShares() override;

    void generateShares();
    bool canRead(const std::string& name, const std::string& path) override;
    bool canWrite(const std::string& name, const std::string& path) override;

    // One share record per entry: label (name), path, alternate label, type.
    const std::vector<ShareEntry>& getShares() const { return shares; }

    bool loadExternalShares();
    void addShare(const File& folder, const std::string& name, const std::string& alt,
                  int32_t type, bool hideEmpty);
    std::string expandShareName(const std::string& text) const;

    // "DEFAULT", "HOME", ... to the type number; DEFAULT for unknown names.
    static int32_t resourceTypeFromName(const std::string& name);

private:
    void appendShare(const std::string& label, const std::string& path, const std::string& alt,
                     int32_t type);
    void addEntry(const ShareEntry& entry);

    User* user;
    CfgSettings* settings;
    std::string appFolder;
    std::vector<ShareEntry> shares;
    SMBConfig smbConfig;
    boost::posix_time::ptime lastScriptRun;  // not-a-date-time until the first run
};

}  // namespace tov_shared
