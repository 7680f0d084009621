// The folders a desktop device offers at the top of its virtual tree, and
// the device's SMB read and write checks. The list comes from "shares.lst"
// in the application folder (written by the utility script's folders
// command, run here at most every 30 seconds) or, when that file is missing
// or unusable, from the device roots and a fixed pattern over the account's
// home folder. Entries may ask for the device's cached network servers, the
// local SMB server's shares or the Samba shares. The parsed Samba
// configuration keeps folders that Samba would hide from the account hidden
// here too.
//
// The list and the Samba configuration change only during generateShares,
// which holds the list's lock; the checks read the Samba configuration
// without a lock from the command threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "device/ISMBManager.h"
#include "config/SMBConfig.h"
#include "shared/lightAPI/ShareEntry.h"
#include "shared/resource/Shares.h"

namespace tov_shared {

class File;
class IDeviceListener;
class ServerCache;
class ShareCache;
class User;

class DesktopShares : public Shares, public ISMBManager {
public:
    // lastScriptRun before the folders command first ran for this list.
    static constexpr int64_t NOT_A_DATE_TIME = std::numeric_limits<int64_t>::min();

    // user is not owned.
    explicit DesktopShares(User* user);
    ~DesktopShares() override;

    // Not owned. Handing over a server cache asks it (and the ARP scanner)
    // once, so that their scans start early.
    void setServerCache(ServerCache* cache);
    void setShareCache(ShareCache* cache);
    // Takes the device as the list's listener and generates the shares.
    void setDevice(IDeviceListener* device);

    void generateShares() override;
    // A new scan of the server cache at once.
    void refreshServers() override;
    bool canRead(const std::string& name, const std::string& path) override;
    bool canWrite(const std::string& name, const std::string& path) override;

    // Steps of the generation: the list file (false: use the fixed list),
    // one checked folder, and the "%name"/"%home" placeholders.
    bool loadExternalShares();
    void addShare(const File& folder, const std::string& name, const std::string& alt,
                  int32_t type, bool hideEmpty);
    std::string expandShareName(const std::string& text) const;

    // The utility script runner (ScriptRunner) as the share list offers it
    // to the other callers of the script.
    static void runHelperScript(User* user, std::string& command, std::atomic<int64_t>& lastRun,
                                const std::string& defaultCommand);
    static void setDefaultScriptCommands();
    static std::vector<std::string> buildScriptCommand(const std::string& command,
                                                       const std::string& userName);

private:
    void addEntry(const ShareEntry& entry);
    void appendShare(const std::string& label, const std::string& path, const std::string& alt,
                     int32_t type);
    // Runs the folders command when it never ran or ran 30 seconds ago or more.
    void runFoldersCommand();

    User* user;
    ServerCache* serverCache = nullptr;
    ShareCache* shareCache = nullptr;
    SMBConfig smbConfig;
    // UTC microseconds of the last folders command run.
    std::atomic<int64_t> lastScriptRun{NOT_A_DATE_TIME};
};

}  // namespace tov_shared
