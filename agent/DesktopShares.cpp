/*
 * Builds the list of top-level shares for one account and answers the read and write checks made
 * against Samba's rules. A generation refreshes the list file through the helper script, loads new
 * Samba rules, and then either turns the file's entries into shares or falls back to a fixed set
 * of folders. Folders on disk pass through one filter that tests blocking, existence and
 * readability, while network locations are appended untested. generationMtx is held across these
 * steps and also covers the two cache pointers, so swapping a cache or refreshing the servers
 * waits for a generation to end. The rules are replaced as a whole object, which lets access
 * checks run beside a generation without taking that lock.
 */
#include "agent/DesktopShares.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <exception>
#include <memory>

#include "agent/ScriptRunner.h"
#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/StringTools.h"
#include "common/TimeTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "network/ARPCache.h"
#include "network/NetworkTools.h"
#include "network/ServerCache.h"
#include "network/ShareCache.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {

namespace {

// Starts with a slash because it is appended directly to the application path.
const char* const kSharesFile = "/shares.lst";
// The folders command runs again once its last run is 30 seconds old.
const int64_t kScriptIntervalMicros = 29999999;

// Collections an entry of the list file may ask for.
const char* const kCollectionServers = "Servers";
const char* const kCollectionShares = "Shares";
const char* const kCollectionSmb = "SMB";

// One row of the fallback list. Both label and alt go through addShare, which replaces "%1" by the
// folder's own name: for /home/anna, ".%1's Home" becomes ".anna's Home".
struct HomeFolder {
    const char* sub;  // below the home folder; null for the home folder itself
    const char* label;
    const char* alt;
    int32_t type;
};

// Rows are offered in this order, and a row whose folder is missing or unreadable is dropped by
// addShare.
const HomeFolder kHomeFolders[] = {
    {nullptr, "Home", ".%1's Home", ResourceType::HOME},
    {"Documents", "Documents", ".Documents", ResourceType::DOCUMENTS},
    {"Music", "Music", ".Music", ResourceType::MUSIC},
    {"Pictures", "Pictures", ".Pictures", ResourceType::PICTURES},
    {"Videos", "Videos", ".Videos", ResourceType::VIDEOS},
    {"Downloads", "Downloads", ".Downloads", ResourceType::DOWNLOADS},
    {"Desktop", "Desktop", ".Desktop", ResourceType::DESKTOP},
};

// Lets a unique_ptr own the parsed tree, so that it is released when an entry throws halfway
// through the list.
struct TreeDeleter {
    void operator()(JsonNode* node) const { Json::deleteTree(node); }
};

bool isNetworkAvailable() {
    NetworkTools tools;
    return tools.isNetworkAvailable();
}

}  // namespace

DesktopShares::DesktopShares(User* user) : user(user) {
    ZLOG_INFO << "Desktop share manager created";
}

// Neither the user nor the caches belong to the list.
DesktopShares::~DesktopShares() = default;

// The lock is dropped before the cache is asked, so the early scan does not hold up a generation.
// A null cache only clears the pointer, and entries asking for servers then add nothing.
void DesktopShares::setServerCache(ServerCache* cache) {
    {
        // A generation in progress ends before the list lets go of a cache.
        std::lock_guard<std::mutex> generation(generationMtx);
        serverCache = cache;
    }
    if (cache) {
        // Asked only to start the scans early; the answers come later.
        cache->getServers();
        ARPCache::getInstance()->getAddresses();
    }
}

// Waits for a running generation, so the previous cache is no longer in use here once this
// returns. Null is allowed and makes entries asking for local shares add nothing.
void DesktopShares::setShareCache(ShareCache* cache) {
    std::lock_guard<std::mutex> generation(generationMtx);
    shareCache = cache;
}

// The listener has to be set before regenerating, because the fixed list starts from what the
// device itself offers.
void DesktopShares::setDevice(IDeviceListener* device) {
    setListener(device);
    regenerate();
}

// Holding generationMtx keeps the cache from being replaced during the call; the price is that a
// refresh waits for a running generation.
void DesktopShares::refreshServers() {
    std::lock_guard<std::mutex> generation(generationMtx);
    if (serverCache) serverCache->refresh();
}

// Copies the pointer under smbMtx and returns it. The caller's copy keeps these rules alive even
// if a generation publishes new ones in the meantime, so a check must use the returned pointer
// throughout and not fetch it twice.
std::shared_ptr<const SMBConfig> DesktopShares::sambaRules() const {
    std::lock_guard<std::mutex> lock(smbMtx);
    return smbConfig;
}

// Both the Samba rules and the file system must agree. The rules are asked first, and a refusal
// there means the file is not probed at all. The call may throw, which addShare treats as
// unreadable.
bool DesktopShares::canRead(const std::string& name, const std::string& path) {
    const File file(path);
    return sambaRules()->checkAccess(name, file, *user, true) && file.canRead();
}

// Passes false where canRead passes true, which selects the rules for writing. The answer is that
// of the Samba rules alone.
bool DesktopShares::canWrite(const std::string& name, const std::string& path) {
    return sambaRules()->checkAccess(name, File(path), *user, false);
}

// For an account anna with home /home/anna, "%home/Projects" becomes "/home/anna/Projects" and
// "%name's files" becomes "anna's files". Text without placeholders comes back unchanged. "%1" is
// left in place here, since only addShare knows the folder it stands for.
std::string DesktopShares::expandShareName(const std::string& text) const {
    const std::string expanded = StringTools::replaceAll(text, "%name", user->getName());
    return StringTools::replaceAll(expanded, "%home", user->getHomeDirectory());
}

void DesktopShares::runHelperScript(User* user, std::string& command,
                                    std::atomic<int64_t>& lastRun,
                                    const std::string& defaultCommand) {
    ScriptRunner::runHelperScript(user, command, lastRun, defaultCommand);
}

void DesktopShares::setDefaultScriptCommands() { ScriptRunner::setDefaultScriptCommands(); }

std::vector<std::string> DesktopShares::buildScriptCommand(const std::string& command,
                                                           const std::string& userName) {
    return ScriptRunner::buildScriptCommand(command, userName);
}

// Adds the share without touching the file system. It serves network and other virtual locations,
// for which the folder tests of addShare make no sense.
void DesktopShares::appendShare(std::vector<Share>& list, const std::string& label,
                                const std::string& path, const std::string& alt, int32_t type) {
    list.emplace_back(label, path, alt, type);
}

// An account that is not authenticated gets an empty list before the script, the caches or the
// file system are involved. Otherwise a usable list file decides the whole result, and the fixed
// folders are built only when there is none.
std::vector<Share> DesktopShares::buildShares() {
    ZLOG_INFO << "Generate shares list requested for user: " << user->getFullName();
    std::vector<Share> list;
    if (!user->isAuthenticated()) {
        ZLOG_INFO << "Share generation disabled due to invalid user credentials: "
                  << user->getFullName();
        return list;
    }
    // Held until return. The mutex is not recursive, so nothing called from here on may lock it
    // again, which rules out setServerCache, setShareCache, refreshServers and readShareListFile.
    std::lock_guard<std::mutex> generation(generationMtx);
    // A file that parses but has no entries also counts as usable and gives an empty list, not the
    // fallback.
    if (loadExternalShares(list)) return list;

    list = Shares::buildShares();
    if (isNetworkAvailable()) {
        appendShare(list, "Network", local_config::NETWORK_PREFIX, "", ResourceType::NETWORK);
    }
    ZLOG_INFO << "Generating desktop user shares...";
    const std::string home = user->getHomeDirectory();
    // Without a home of its own the account would have folders directly under the root offered as
    // personal ones. The list ends here in that case, so the Devices entry below is left out as
    // well.
    if (home.empty() || home == "/") return list;
    for (const HomeFolder& folder : kHomeFolders) {
        addShare(list, File(folder.sub ? home + "/" + folder.sub : home), folder.label, folder.alt,
                 folder.type, false);
    }
    addShare(list, File("/media"), "Devices", ".Devices", ResourceType::DEVICES, false);
    return list;
}

// A last run 29,999,999 microseconds ago still suppresses the command, one 30,000,000 ago does
// not. The sentinel is tested first because subtracting the smallest int64_t from the current time
// would overflow.
void DesktopShares::runFoldersCommand() {
    const int64_t last = lastScriptRun.load();
    if (last != NOT_A_DATE_TIME && TimeTools::nowMicros() - last <= kScriptIntervalMicros) {
        return;
    }
    // A local copy, because the runner takes the command by non-const reference; changes it makes
    // stay out of the settings.
    std::string command = DataHandler::getSettings()->getScriptCommand();
    runHelperScript(user, command, lastScriptRun, ScriptRunner::DEFAULT_FOLDERS_COMMAND);
}

std::vector<Share> DesktopShares::readShareListFile() {
    std::vector<Share> list;
    std::lock_guard<std::mutex> generation(generationMtx);
    loadExternalShares(list);
    return list;
}

// The folders command runs first so that the file read below is as fresh as the interval allows.
// False means that the caller gets its list back as it was, whether the file was missing,
// malformed or had an entry that threw.
bool DesktopShares::loadExternalShares(std::vector<Share>& list) {
    runFoldersCommand();
    CfgSettings* settings = DataHandler::getSettings();
    const std::size_t before = list.size();
    try {
        const std::string path = FileTools::getAppPath() + kSharesFile;
        ZLOG_INFO << "Checking for external shares list: " << path;

        uint64_t size = 0;
        // Declared outside the block so that the contents outlive the switch of identity.
        std::unique_ptr<char[]> bytes;
        {
            // The agent's own files are read with the process's identity;
            // the thread is the account's again afterwards.
            ScopedIdentity restore;
            User::revertThreadIdentity();
            ZLOG_INFO << "Generating SMB configured shares, path=" << settings->getSmbPath();
            // Done before looking for the file, because the fallback folders are checked against
            // these rules too.
            loadSambaRules();
            if (File(path).exists()) bytes = FileTools::readFile(path, size);
        }
        // A missing file is a normal case and goes straight to the fallback without a warning.
        if (!bytes) return false;

        ZLOG_INFO << "Parsing shares json: " << size << " bytes";
        std::string text(bytes.get(), size);
        boost::algorithm::trim(text);
        std::unique_ptr<JsonNode, TreeDeleter> tree(Json::parse(text));
        // Thrown only to reach the handler below, which logs the reason and undoes partial
        // additions.
        if (!tree) throw json_exception("Invalid json found in shares.lst");
        const JsonNode* entries = Json::getItem(tree.get(), "shares");
        if (!entries) throw json_exception("Incomplete json found in shares.lst");
        // Runs after the identity has been restored, so the folder tests made for each entry
        // reflect what the account can reach.
        for (const JsonNode* item : Json::children(entries)) addEntry(list, ShareEntry::fromJSON(item));
        return true;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Share list exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Share list exception...using fallback algorithmic shares";
    }
    // If the third of five entries throws, the first two are already in the list. Cutting back to
    // the initial length removes them, and readShareListFile relies on this to return an empty
    // list.
    list.resize(before, Share());
    return false;
}

// As soon as one configured path exists, the whole configured list is returned and Samba is not
// asked.
std::vector<std::string> DesktopShares::sambaCandidates() {
    std::vector<std::string> candidates = DataHandler::getSettings()->getSmbPaths();
    for (const std::string& candidate : candidates) {
        if (File(candidate).exists()) return candidates;
    }
    if (!sambaAsked) {
        // Set before the query, so a query that fails or throws is not repeated in later
        // generations. The path found, or its absence, is remembered in sambaPath.
        sambaAsked = true;
        try {
            if (!SMBConfig::querySambaConfigPath(sambaPath)) sambaPath.clear();
        } catch (...) {
            sambaPath.clear();
        }
    }
    if (!sambaPath.empty()) candidates.push_back(sambaPath);
    return candidates;
}

// Runs with generationMtx held, which guards rulesSource and the remembered Samba path. The new
// rules are completed before smbMtx is taken, so a check never waits for the parsing.
void DesktopShares::loadSambaRules() {
    auto fresh = std::make_shared<SMBConfig>();
    std::string source;
    try {
        fresh->load(*user, sambaCandidates(), &source);
    } catch (...) {
        // No Samba shares: nothing is hidden on Samba's account.
        fresh = std::make_shared<SMBConfig>();
        source.clear();
    }
    // Rules are reloaded in each generation, so the source is logged only when it changes.
    if (source != rulesSource) {
        rulesSource = source;
        if (source.empty()) {
            ZLOG_INFO << "No Samba configuration file: no Samba share rules apply";
        } else {
            ZLOG_INFO << "Samba share rules read from " << source;
        }
    }
    // Declared before the lock on purpose: after the swap it holds the old rules, and locals are
    // destroyed in reverse order, so the lock is released before those rules can be freed.
    std::shared_ptr<const SMBConfig> published = std::move(fresh);
    std::lock_guard<std::mutex> lock(smbMtx);
    smbConfig.swap(published);
    // The old rules go when their last check lets go of them.
}

// A recognised collection name, compared without regard to case, expands to many shares and the
// entry's other fields are ignored. Any other entry is a single share whose type decides whether
// it is checked.
void DesktopShares::addEntry(std::vector<Share>& list, const ShareEntry& entry) {
    const std::string& collection = entry.getCollection();
    if (boost::iequals(collection, kCollectionServers)) {
        ZLOG_INFO << "Server collection requested, triggering server cache";
        if (!serverCache) return;
        for (const ShareEntry& server : serverCache->getServers()) {
            appendShare(list, server.getName(), server.getPath(), server.getAlt(), server.getIcon());
        }
        return;
    }
    if (boost::iequals(collection, kCollectionShares)) {
        ZLOG_INFO << "Local server share collection requested, triggering share cache";
        if (!shareCache) return;
        const std::string host = FileTools::getHostName();
        for (const LightResourceInfo& share : shareCache->getShares()) {
            // A share "music" on host "nas1" gets the network prefix followed by "nas1/music", so
            // it is reached through the network tree and not as a local folder.
            appendShare(list, share.getName(),
                        local_config::NETWORK_PREFIX + host + "/" + share.getName(),
                        share.getName(), share.getIconType());
        }
        return;
    }
    if (boost::iequals(collection, kCollectionSmb)) {
        ZLOG_INFO << "SMB share collection requested";
        for (const ShareEntry& smb : sambaRules()->getPreliminaryShares(*user)) {
            // These are local folders, so they go through the full filter, including the rules
            // they came from.
            addShare(list, File(smb.getPath()), smb.getName(), smb.getAlt(), smb.getIcon(),
                     smb.isHideEmpty());
        }
        return;
    }
    const std::string name = expandShareName(entry.getName());
    const std::string alt = expandShareName(entry.getAlt());
    const std::string path = expandShareName(entry.getPath());
    const auto added = [&](const char* kind) {
        ZLOG_INFO << kind << " entry added: name=" << name << ", alt=" << alt << ", path=" << path;
    };
    switch (entry.getIcon()) {
        case ResourceType::NETWORK:
            ZLOG_INFO << "Processing network entry...";
            if (isNetworkAvailable() && DataHandler::getSettings()->getNetworkEnabled()) {
                appendShare(list, name, path, alt, ResourceType::NETWORK);
                added("Network");
            } else {
                ZLOG_INFO << "Network entry requested but network not available or activated";
            }
            break;
        case ResourceType::UPNP:
            ZLOG_INFO << "Processing UPNP entry...";
            appendShare(list, name, path, alt, ResourceType::UPNP);
            added("UPNP");
            break;
        case ResourceType::REPORTS:
            ZLOG_INFO << "Processing Reports entry...";
            appendShare(list, name, path, alt, ResourceType::REPORTS);
            added("Reports");
            break;
        // Every remaining type is taken as a folder on disk and has to pass the checks.
        default:
            addShare(list, File(path), name, alt, entry.getIcon(), entry.isHideEmpty());
    }
}

// Appends the folder only if it passes every test. Exceptions from the tests are caught here, so
// one broken folder costs its own entry and not the rest of the list.
void DesktopShares::addShare(std::vector<Share>& list, const File& folder, const std::string& name,
                             const std::string& alt, int32_t type, bool hideEmpty) {
    const std::string f = folder.getName();
    const std::string label = StringTools::replaceAll(name, "%1", f);
    const std::string altLabel = StringTools::replaceAll(alt, "%1", f);
    const std::string path = folder.getPath();
    // Tested before any access to the folder itself.
    if (DataHandler::getSettings()->isBlockedPath(path)) {
        ZLOG_INFO << "Filtering out blocked path: " << path;
        return;
    }
    // Stays false when the check throws; the folder is then still logged with its other properties
    // before being rejected.
    bool readable = false;
    try {
        readable = canRead(label, path);
    } catch (...) {
        ZLOG_WARNING << "File error accessing: " << path;
    }
    try {
        const bool exists = folder.exists();
        const bool directory = exists && folder.isDirectory();
        const bool absolute = folder.isAbsolute();
        ZLOG_INFO << "Share \"" << label << "\", path=" << path << ", exists=" << exists
                  << ", isDirectory=" << directory << ", isAbsolute=" << absolute
                  << ", canRead=" << readable;
        // A relative path is refused even if it exists, since its meaning would depend on the
        // process's working directory.
        if (!(exists && directory && absolute && readable)) return;
        const Share share(label, path, altLabel, type);
        // Listing costs a directory read, so it is done only for entries that ask for it and only
        // after the cheaper tests have passed.
        if (hideEmpty) {
            std::vector<std::string> names;
            folder.list(names, nullptr, false, false);
            if (names.empty()) {
                ZLOG_INFO << "Folder is empty...not adding share:: " << share;
                return;
            }
        }
        ZLOG_INFO << "Adding Share: " << share;
        list.push_back(share);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "File access exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "File error accessing: " << path;
    }
}

}  // namespace tov_shared
