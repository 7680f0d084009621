#include "DesktopShares.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <exception>
#include <memory>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/StringTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"

namespace tov_shared {

namespace {

const char* const kSharesFile = "/shares.lst";
const char* const kNetworkPrefix = "smb://";
const int64_t kScriptIntervalMicros = 30000000;

const char* const kTypeNames[] = {"DEFAULT", "ROOT",   "NETWORK", "HOME",    "DOCUMENTS", "MUSIC",
                                  "PICTURES", "VIDEOS", "DOWNLOADS", "DESKTOP", "DEVICES",
                                  "SERVER",  "UPNP",   "MEDIA",   "REPORTS", "REPORT"};

struct HomeFolder {
    const char* sub;  // below the home folder; null for the home folder itself
    const char* label;
    const char* alt;
    int32_t type;
};

const HomeFolder kHomeFolders[] = {
    {nullptr, "Home", ".%1's Home", RT_HOME},
    {"Documents", "Documents", ".Documents", RT_DOCUMENTS},
    {"Music", "Music", ".Music", RT_MUSIC},
    {"Pictures", "Pictures", ".Pictures", RT_PICTURES},
    {"Videos", "Videos", ".Videos", RT_VIDEOS},
    {"Downloads", "Downloads", ".Downloads", RT_DOWNLOADS},
    {"Desktop", "Desktop", ".Desktop", RT_DESKTOP},
};

// Network browsing needs smbclient, nmblookup and arp-scan; probed once.
bool isNetworkAvailable() {
    static const bool available = [] {
        for (const char* tool : {"smbclient", "nmblookup", "arp-scan"}) {
            bool found = false;
            for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
                if (File(std::string(dir) + tool).exists()) found = true;
            if (!found) return false;
        }
        return true;
    }();
    return available;
}

struct TreeDeleter {
    void operator()(JsonNode* node) const { Json::deleteTree(node); }
};

ShareEntry readEntry(const JsonNode* node) {
    ShareEntry entry;
    entry.setCollection(Json::getString(node, "collection", ""));
    entry.setName(Json::getString(node, "name", ""));
    entry.setAlt(Json::getString(node, "alt", ""));
    entry.setPath(Json::getString(node, "path", ""));
    entry.setIcon(DesktopShares::resourceTypeFromName(Json::getString(node, "icon", "DEFAULT")));
    entry.setHideEmpty(Json::getBool(node, "hideEmpty", true));
    return entry;
}

}  // namespace

DesktopShares::DesktopShares(User* user)
    : DesktopShares(user, DataHandler::getSettings(), FileTools::getAppPath()) {}

DesktopShares::DesktopShares(User* user, CfgSettings* settings, const std::string& appFolder)
    : user(user), settings(settings), appFolder(appFolder) {
    ZLOG_INFO << "Desktop share manager created";
}

DesktopShares::~DesktopShares() = default;

int32_t DesktopShares::resourceTypeFromName(const std::string& name) {
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof(kTypeNames) / sizeof(kTypeNames[0])); ++i)
        if (boost::iequals(name, kTypeNames[i])) return i;
    return RT_DEFAULT;
}

bool DesktopShares::canRead(const std::string& name, const std::string& path) {
    File file(path);
    return smbConfig.checkAccess(name, file, *user, true) && file.canRead();
}

bool DesktopShares::canWrite(const std::string& name, const std::string& path) {
    return smbConfig.checkAccess(name, File(path), *user, false);
}

std::string DesktopShares::expandShareName(const std::string& text) const {
    std::string expanded = StringTools::replaceAll(text, "%name", user->getName());
    return StringTools::replaceAll(expanded, "%home", user->getHomeDirectory());
}

void DesktopShares::appendShare(const std::string& label, const std::string& path,
                                const std::string& alt, int32_t type) {
    ShareEntry share;
    share.setName(label);
    share.setPath(path);
    share.setAlt(alt);
    share.setIcon(type);
    shares.push_back(share);
}

static std::string logForm(const ShareEntry& share) {
    return "Share: label=" + share.getName() + ", path=" + share.getPath() +
           ", alt=" + share.getAlt() + ", type=" + std::to_string(share.getIcon());
}

void DesktopShares::generateShares() {
    ZLOG_INFO << "Generate shares list requested for user: " << user->getFullName();
    if (!user->isAuthenticated()) {
        ZLOG_INFO << "Share generation disabled due to invalid user credentials: "
                  << user->getFullName();
        return;
    }
    if (loadExternalShares()) return;

    shares.clear();
    // The desktop's one device root.
    if (File("/").isDirectory()) appendShare("Computer", "/", "", RT_ROOT);
    if (isNetworkAvailable()) appendShare("Network", kNetworkPrefix, "", RT_NETWORK);
    ZLOG_INFO << "Generating desktop user shares...";
    const std::string home = user->getHomeDirectory();
    if (home.empty() || home == "/") return;
    for (const HomeFolder& folder : kHomeFolders)
        addShare(File(folder.sub ? home + "/" + folder.sub : home), folder.label, folder.alt,
                 folder.type, false);
    addShare(File("/media"), "Devices", ".Devices", RT_DEVICES, false);
}

bool DesktopShares::loadExternalShares() {
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    if (lastScriptRun.is_not_a_date_time() ||
        (now - lastScriptRun).total_microseconds() >= kScriptIntervalMicros) {
        // The folders command of the utility script (runHelperScript) is not
        // part of this build yet; the list file is read as it stands.
        lastScriptRun = now;
    }
    const std::size_t before = shares.size();
    try {
        const std::string path = appFolder + kSharesFile;
        ZLOG_INFO << "Checking for external shares list: " << path;

        smbConfig.clear();
        uint64_t size = 0;
        std::unique_ptr<char[]> bytes;
        {
            ScopedIdentity restore;  // back to the account afterwards
            User::revertThreadIdentity();
            try {
                ZLOG_INFO << "Generating SMB configured shares, path=" << settings->getSmbPath();
                smbConfig.load(*user, settings->getSmbPaths());
            } catch (...) {
                // No Samba shares: nothing is hidden on Samba's account.
            }
            if (File(path).exists()) bytes = FileTools::readFile(path, size);
        }
        if (!bytes) return false;

        ZLOG_INFO << "Parsing shares json: " << size << " bytes";
        std::string text(bytes.get(), size);
        boost::algorithm::trim(text);
        std::unique_ptr<JsonNode, TreeDeleter> tree(Json::parse(text));
        if (!tree) throw json_exception("Invalid json found in shares.lst");
        const JsonNode* list = Json::getItem(tree.get(), "shares");
        if (!list) throw json_exception("Incomplete json found in shares.lst");
        const int count = Json::arraySize(list);
        for (int i = 0; i < count; ++i) addEntry(readEntry(Json::arrayItem(list, i)));
        return true;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Share list exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Share list exception...using fallback algorithmic shares";
    }
    shares.resize(before);
    return false;
}

void DesktopShares::addEntry(const ShareEntry& entry) {
    const std::string& collection = entry.getCollection();
    if (boost::iequals(collection, "Servers")) {
        // Filled by the device's server cache, which this build does not have yet.
        ZLOG_INFO << "Server collection requested, triggering server cache";
        return;
    }
    if (boost::iequals(collection, "Shares")) {
        ZLOG_INFO << "Local server share collection requested, triggering share cache";
        return;
    }
    if (boost::iequals(collection, "SMB")) {
        ZLOG_INFO << "SMB share collection requested";
        for (const ShareEntry& smb : smbConfig.getPreliminaryShares(*user))
            addShare(File(smb.getPath()), smb.getName(), smb.getAlt(), smb.getIcon(),
                     smb.isHideEmpty());
        return;
    }
    const std::string name = expandShareName(entry.getName());
    const std::string alt = expandShareName(entry.getAlt());
    const std::string path = expandShareName(entry.getPath());
    const auto added = [&](const char* kind) {
        ZLOG_INFO << kind << " entry added: name=" << name << ", alt=" << alt << ", path=" << path;
    };
    switch (entry.getIcon()) {
        case RT_NETWORK:
            ZLOG_INFO << "Processing network entry...";
            if (isNetworkAvailable() && settings->getNetworkEnabled()) {
                appendShare(name, path, alt, RT_NETWORK);
                added("Network");
            } else {
                ZLOG_INFO << "Network entry requested but network not available or activated";
            }
            break;
        case RT_UPNP:
            ZLOG_INFO << "Processing UPNP entry...";
            appendShare(name, path, alt, RT_UPNP);
            added("UPNP");
            break;
        case RT_REPORTS:
            ZLOG_INFO << "Processing Reports entry...";
            appendShare(name, path, alt, RT_REPORTS);
            added("Reports");
            break;
        default:
            addShare(File(path), name, alt, entry.getIcon(), entry.isHideEmpty());
    }
}

void DesktopShares::addShare(const File& folder, const std::string& name, const std::string& alt,
                             int32_t type, bool hideEmpty) {
    const std::string f = folder.getName();
    const std::string label = StringTools::replaceAll(name, "%1", f);
    const std::string altLabel = StringTools::replaceAll(alt, "%1", f);
    const std::string path = folder.getPath();
    if (settings->isBlockedPath(path)) {
        ZLOG_INFO << "Filtering out blocked path: " << path;
        return;
    }
    try {
        bool readable = false;
        try {
            readable = canRead(label, path);
        } catch (...) {
            ZLOG_WARNING << "File error accessing: " << path;
        }
        const bool exists = folder.exists();
        const bool directory = exists && folder.isDirectory();
        const bool absolute = folder.isAbsolute();
        ZLOG_INFO << "Share \"" << label << "\", path=" << path << ", exists=" << exists
                  << ", isDirectory=" << directory << ", isAbsolute=" << absolute
                  << ", canRead=" << readable;
        if (!(exists && directory && absolute && readable)) return;
        ShareEntry share;
        share.setName(label);
        share.setPath(path);
        share.setAlt(altLabel);
        share.setIcon(type);
        if (hideEmpty) {
            std::vector<std::string> names;
            folder.list(names, nullptr, false, false);
            if (names.empty()) {
                ZLOG_INFO << "Folder is empty...not adding share:: " << logForm(share);
                return;
            }
        }
        ZLOG_INFO << "Adding Share: " << logForm(share);
        shares.push_back(share);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "File access exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "File error accessing: " << path;
    }
}

}  // namespace tov_shared
