/*
 * Reads report definitions from a JSON whitelist, answers lookups and folder listings from them,
 * and runs a report's script to produce its file. Lookups see only what a load has appended, so
 * loading has to come first. The usual path is a listing that shows the report, findEntry to turn
 * its virtual path into a definition, and generate to turn that definition into a file. The list
 * and the script runs are locked separately, so a long script doesn't hold up lookups.
 */
#include "reports/Reports.h"

#include <map>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/InstalledInstance.h"
#include "common/Json.h"
#include "common/ZLog.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/lightAPI/TransferRules.h"

namespace tov_shared {

namespace {

const char* const KEY_WHITELIST = "whitelist";
const char* const KEY_SCRIPT = "vessolin.resource-script";
const char* const KEY_SMB_PATH = "vessolin.smb-path";
const char* const KEY_VIRTUAL = "virtual";
const int SCRIPT_BUFFER_SIZE = 4096;

// One lock per output file: two downloads of one report would otherwise
// remove and rewrite the file under each other's script.
std::shared_ptr<std::mutex> generationLock(const std::string& smbPath) {
    // This guard protects the map only. The caller locks the returned mutex after the guard is
    // released, so waiting for one report's script doesn't block requests for other files.
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    const std::lock_guard<std::mutex> lock(guard);
    // A new path gets an empty pointer here, filled on the next line. Entries are never erased: if
    // one were, a later caller could get a fresh mutex while an earlier caller still held the old
    // one.
    std::shared_ptr<std::mutex>& entry = locks[smbPath];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

}  // namespace

Reports& Reports::getInstance() { return InstalledInstance<Reports>::installedOrDefault(); }

void Reports::loadWhitelist() { loadWhitelist(FileTools::getAppPath() + "/" + WHITELIST_FILE); }

void Reports::loadWhitelist(const std::string& path) {
    // Held for the whole load, file reading included, so lookups wait and never see a half-read
    // whitelist.
    const std::lock_guard<std::mutex> lock(mtx);
    try {
        ZLOG_INFO << "Loading report whitelist definitions: " << path;
        uint64_t size = 0;
        const std::unique_ptr<char[]> bytes = FileTools::readFile(path, size);
        if (!bytes) {
            ZLOG_WARNING << "Unable to read report whitelist definitions from " << path;
            return;
        }
        ZLOG_TRACE << "Read in " << size << " bytes from report whitelist master list";
        // The size is passed on because the bytes need not end in a zero.
        const JsonTree root = parseTree(std::string(bytes.get(), size));
        const JsonNode* whitelist = Json::getItem(root.get(), KEY_WHITELIST);
        if (!whitelist) return;
        const int count = Json::arraySize(whitelist);
        ZLOG_TRACE << "Found " << count << " report whitelist definition set(s)";
        // A whitelist that has no children, such as a plain number, leaves the loop without a
        // pass.
        for (const JsonNode* item = whitelist->child; item; item = item->next) {
            const std::string script = Json::getString(item, KEY_SCRIPT, "");
            const std::string smbPath = Json::getString(item, KEY_SMB_PATH, "");
            const JsonNode* entry = Json::getItem(item, KEY_VIRTUAL);
            // One incomplete item is skipped and the rest still load.
            if (script.empty() || smbPath.empty() || !entry) {
                ZLOG_WARNING << "Ignoring incomplete report whitelist definition found in " << path;
                continue;
            }
            auto definition = std::make_shared<const ReportDefinition>(ShareEntry::fromJSON(entry), script, smbPath);
            definitions.push_back(definition);
            ZLOG_TRACE << "Read json report whitelist definition, " << *definition;
        }
    } catch (const std::exception& e) {
        // Definitions appended before the error stay in the list.
        ZLOG_WARNING << "Error reading report whitelist definitions: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unknown error reading report whitelist definitions";
    }
}

size_t Reports::size() const {
    const std::lock_guard<std::mutex> lock(mtx);
    return definitions.size();
}

// With two definitions of the same virtual path the one earlier in the file wins. The result is
// null if there is none, and otherwise stays valid however the list grows afterwards.
std::shared_ptr<const ReportDefinition> Reports::findEntry(const std::string& path) const {
    ZLOG_TRACE << "Searching path=" << path << " for report entry";
    const std::lock_guard<std::mutex> lock(mtx);
    for (const auto& definition : definitions) {
        if (definition->getVirtualPath() == path) {
            ZLOG_TRACE << "Found report entry " << *definition;
            return definition;
        }
    }
    return nullptr;
}

int32_t Reports::listEntries(const std::string& path, std::list<LightResourceInfo>& list,
                             int32_t security) const {
    ZLOG_TRACE << "Searching path=" << path << " for report entries";
    const std::lock_guard<std::mutex> lock(mtx);
    int32_t added = 0;
    for (const auto& definition : definitions) {
        // The folder must match exactly, so "/Reports/" lists nothing where "/Reports" does.
        // Unlike findEntry this doesn't stop at the first match, so two definitions with one path
        // are both listed.
        if (definition->getVirtual().getPath() != path) continue;
        ZLOG_TRACE << "Found report entry " << *definition;
        const std::string& name = definition->getVirtual().getName();
        LightResourceInfo info = toResourceInfo(name, security);
        info.setSendEncrypted(TransferRules::needsEncryption(false, security, name));
        list.push_back(info);
        ++added;
    }
    return added;
}

// No file is looked at here, since the report may not have been generated yet: size -1 and date 0
// stand for unknown.
LightResourceInfo Reports::toResourceInfo(const std::string& name, int32_t security) {
    LightResourceInfo info(name, name, false, -1, 0, "", LightResourceInfo::Properties(), false, security,
                           false);
    info.setAuthRequired(false);
    info.setIconType(ResourceType::REPORT);
    info.setDeleteable(false);
    info.setRenamable(false);
    info.setCopyable(false);
    info.setWritable(false);
    info.setSecurity(security);
    return info;
}

std::string Reports::generate(const ReportDefinition& definition, User* user) {
    const std::string& output = definition.getSmbPath();
    // Declared before the lock so that it is destroyed after it, which keeps the mutex alive until
    // it has been unlocked.
    const std::shared_ptr<std::mutex> serial = generationLock(output);
    const std::lock_guard<std::mutex> lock(*serial);
    ZLOG_TRACE << "Removing any previously generated reports for " << output;
    // Must come before the script. The check at the end only asks whether the file exists, so an
    // old report left in place would pass for a new one.
    File(output).remove(true);
    ZLOG_TRACE << "Invoking report script " << definition.getScript();
    char buffer[SCRIPT_BUFFER_SIZE];
    // The runner ends a script that outlives its time-out.
    FileTools::runCommand(definition.getScript(), "r", buffer, sizeof buffer, nullptr, "", false, user,
                          SCRIPT_TIMEOUT_MILLIS);
    // The script's exit code isn't consulted: a file that exists counts as success even if the
    // script ended with an error.
    if (File(output).exists()) return output;
    throw report_exception("Error generating report " + output);
}

}  // namespace tov_shared
