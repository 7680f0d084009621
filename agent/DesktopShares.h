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
// A generation (buildShares) runs the folders command, asks the caches and
// the device and reads the file system without the list's lock; it holds
// generationMtx, so one generation at a time changes the Samba
// configuration and a cache is let go only after the generation using it.
// Lock order: generationMtx, then the caches' and the device's own, then the
// list's lock (innermost, Shares.h). A generation builds the Samba rules
// aside and publishes them whole under smbMtx (a leaf, held only to copy
// the pointer); a check keeps the rules it took from its start to its end,
// so it answers with the old rules or the new, never with none.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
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

    // A new scan of the server cache at once.
    void refreshServers() override;
    bool canRead(const std::string& name, const std::string& path) override;
    bool canWrite(const std::string& name, const std::string& path) override;

    // The "%name"/"%home" placeholders.
    std::string expandShareName(const std::string& text) const;

    // The utility script runner (ScriptRunner) as the share list offers it
    // to the other callers of the script.
    static void runHelperScript(User* user, std::string& command, std::atomic<int64_t>& lastRun,
                                const std::string& defaultCommand);
    static void setDefaultScriptCommands();
    static std::vector<std::string> buildScriptCommand(const std::string& command,
                                                       const std::string& userName);

    // The shares the list file gives, as a generation's first step reads
    // them (empty when no usable list file is there).
    std::vector<Share> readShareListFile();

protected:
    std::vector<Share> buildShares() override;

private:
    // Steps of a generation, with generationMtx held, into the list being
    // built: the list file (false: use the fixed list), one entry of it, one
    // checked folder, one unchecked share.
    bool loadExternalShares(std::vector<Share>& list);
    // Reads the Samba rules into a new object and publishes it.
    void loadSambaRules();
    // The configured candidates; when none of them exists, the file Samba
    // names (asked once per list).
    std::vector<std::string> sambaCandidates();
    std::shared_ptr<const SMBConfig> sambaRules() const;
    void addEntry(std::vector<Share>& list, const ShareEntry& entry);
    void addShare(std::vector<Share>& list, const File& folder, const std::string& name,
                  const std::string& alt, int32_t type, bool hideEmpty);
    static void appendShare(std::vector<Share>& list, const std::string& label, const std::string& path,
                            const std::string& alt, int32_t type);
    // Runs the folders command when it never ran or ran 30 seconds ago or more.
    void runFoldersCommand();

    User* user;
    // Held for a whole generation, a server refresh and a change of caches:
    // guards the two caches (so the list lets go of one only after the
    // generation using it), the Samba file asked of Samba and the file that
    // gave the rules last.
    std::mutex generationMtx;
    ServerCache* serverCache = nullptr;
    ShareCache* shareCache = nullptr;
    bool sambaAsked = false;
    std::string sambaPath;     // what Samba named; empty when it named none
    std::string rulesSource;   // the file the published rules came from
    // Guards the pointer only; the rules behind it never change.
    mutable std::mutex smbMtx;
    std::shared_ptr<const SMBConfig> smbConfig = std::make_shared<const SMBConfig>();
    // UTC microseconds of the last folders command run.
    std::atomic<int64_t> lastScriptRun{NOT_A_DATE_TIME};
};

}  // namespace tov_shared
