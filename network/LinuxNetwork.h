// Runs the Samba client tools for one NetworkTools call and turns what they
// print into the system's values: the probe, share lists, folder listings,
// downloads, and the NetBIOS server search on a pool of four workers.
//
// Every tool is started as an argument vector by absolute path, never
// through a shell: smbclient and nmblookup from the system, arp-scan and
// mount.cifs from the installation folder, each accepted only when it is a
// regular file of the process's own user (root) that no one else may write.
// Names that reach smbclient's command string ("-c") are refused when they
// hold a double quote, ";" or a control character, and server names never
// begin with "-". Credentials reach the tools only through credential files
// (NetworkTools::createCredentialFile), removed when the tool has ended.
//
// Locking: mtx guards the count of active queries and nothing else; no
// tool runs and no query is posted under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ThreadPool.h"
#include "config/CfgMount.h"
#include "config/CfgShare.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {

class SMBServerList;

class LinuxNetwork {
public:
    // The anonymous-access marker stored as a user name.
    static const char* const ANON_USER;  // "__ANON_USER_CRED__"

    // Time limits of the tool runs, in milliseconds.
    static constexpr int64_t SHARE_LIST_TIMEOUT = 60000;
    static constexpr int64_t LISTING_TIMEOUT = 120000;
    static constexpr int64_t DOWNLOAD_TIMEOUT = 3600000;
    static constexpr int64_t NAME_QUERY_TIMEOUT = 30000;

    // 0 not probed, 1 the tools are present, 2 they are not; kept for the
    // process.
    static std::atomic<int32_t> netAvail;

    LinuxNetwork();
    // Lets queued queries finish, then joins the workers.
    ~LinuxNetwork();
    LinuxNetwork(const LinuxNetwork&) = delete;
    LinuxNetwork& operator=(const LinuxNetwork&) = delete;

    // ---- tool locations -------------------------------------------------
    static std::string smbclientPath();   // "/usr/bin/smbclient"
    static std::string nmblookupPath();   // "/usr/bin/nmblookup"
    static std::string arpScanPath();     // installation folder + "/arp-scan"
    static std::string mountCifsPath();   // installation folder + "/mount.cifs"
    // Whether the program may be run (see the header comment); a refusal is
    // logged as a WARNING.
    static bool isTrustedTool(const std::string& path);

    // Four dot-separated numbers of one to three digits, each at most 255,
    // and nothing else: the only address text taken from tool output.
    static bool isExactIPv4(const std::string& text);

    // ---- names ------------------------------------------------------------
    // invalid_argument_exception "Network name not allowed: " + what when the
    // text is empty, holds a control character, a double quote or ";", or
    // begins with "-"; for a server or share also when it holds "/" or "\".
    static void checkServerName(const std::string& name);
    static void checkShareName(const std::string& name);
    // For a location or a local path inside smbclient's command string; may
    // be empty.
    static void checkCommandText(const std::string& text, const char* what);
    // The text in double quotes as smbclient's command reader takes one
    // argument; the text must have passed checkCommandText.
    static std::string smbQuote(const std::string& text);

    // ---- probe ------------------------------------------------------------
    bool isNetworkAvailable();
    static bool probeTools();

    // ---- credentials ------------------------------------------------------
    // The credential file for the account or the mount record (which wins),
    // or an empty text for anonymous access. network_inaccessible when the
    // account has no user.
    static std::string createCredentialFile(const CfgShare* account, const CfgMount* mount);

    // ---- status scan ------------------------------------------------------
    // The first NT status code in the lines ("NT_STATUS_..." up to a blank),
    // or an empty text; any code found is mapped by handleGenericFailures,
    // which throws. Lines for which isData is true (entries the tool listed)
    // are never read as status lines.
    static std::string findStatus(const std::vector<std::string>& lines, const std::string& serverName,
                                  bool (*isData)(const std::string& rawLine) = nullptr);
    static void handleGenericFailures(const std::vector<std::string>& lines, const std::string& status,
                                      const std::string& serverName);

    // ---- share list, listing, download ------------------------------------
    std::vector<std::string> getAvailableShares(const std::string& serverName, const CfgShare* account,
                                                const CfgMount* mount, int32_t attempt);
    void listDirectory(const std::string& serverName, const CfgShare* account, const CfgMount* mount,
                       const std::string& shareName, const std::string& location,
                       std::vector<LightResourceInfo>& infos, bool describeItself, int32_t attempt);
    void getFile(const std::string& serverName, const CfgShare* account, const CfgMount* mount,
                 const std::string& shareName, const std::string& remotePath,
                 const std::string& localPath, int32_t attempt);

    // The share names of "smbclient -g -L" output: disk shares only, none
    // ending in "$".
    static std::vector<std::string> parseShareList(const std::vector<std::string>& lines);
    static void parseListing(const std::vector<std::string>& lines, std::vector<LightResourceInfo>& infos);
    static bool parseListingEntry(const std::string& name, const std::string& size,
                                  const std::string& attributes, const std::string& day,
                                  const std::string& month, const std::string& year,
                                  const std::string& time, LightResourceInfo& info);
    // Takes the text after the line's last blank off the line (the line keeps
    // the rest, trimmed); a line without a blank is the field itself.
    static std::string popLastField(std::string& line);

    // ---- server search ------------------------------------------------------
    // Once stop is set no further query starts and running ones are ended;
    // stop must outlive the call.
    void findServers(const CfgShare* account, SMBServerList* servers,
                     const std::atomic<bool>* stop = nullptr);
    void queueQuery(const CfgShare* account, const std::string& workgroup, const std::string& address,
                    SMBServerList* servers, bool flag);
    void performQueryServer(const CfgShare* account, const std::string& workgroup,
                            const std::string& address, SMBServerList* servers, std::string text,
                            bool flag);
    void waitForQueries(const std::string& credentialPath);
    void adjustActiveQueries(int32_t delta);
    // Reads "nmblookup -A" output: the unique <00> name is the server, the
    // <00> GROUP name the workgroup; later lines replace earlier ones.
    static void parseNameStatus(const std::vector<std::string>& lines, std::string& serverName,
                                std::string& workgroup);

private:
    bool isStopped() const { return stop && stop->load(); }

    const std::atomic<bool>* stop = nullptr;  // of the running server search
    int32_t active = 0;
    std::unique_ptr<ThreadPool> pool;
    std::mutex mtx;  // guards active only
};

}  // namespace tov_shared
