/*
 * Builds the report of the optional modules present and acts on the manifest that comes back.
 * Entries are handled in manifest order: an optional one is fetched, gets its preprocess hook and
 * is installed before the next is looked at, while a core entry is only remembered for the caller.
 * The processUpdateReport overloads all end in the last one, which takes the fetch as a parameter.
 * Optional archives share one path in the data folder, so each must be used before the next fetch.
 */
#include "UpdateManifest.h"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>

#include "Download.h"
#include "Installer.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/JsonNode.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "common/config_values.h"

namespace tov_shared {

const std::vector<std::string> optional_updates = {"doc_convert"};

namespace {

const char* const kOptionalArchive = "optional.zip";

// The member's text when it is a string, else empty.
std::string textOf(const JsonNode* node, const char* name) {
    const JsonNode* item = node ? Json::objectItem(node, name) : nullptr;
    // Only the low byte of type is compared, so higher bits do not disturb the match. A version
    // written as a JSON number is not a string and comes back empty.
    if (!item || (item->type & 0xff) != JSON_STRING || !item->valuestring) return std::string();
    return item->valuestring;
}

// Owns a parsed tree.
struct Tree {
    explicit Tree(JsonNode* node) : root(node) {}
    // Runs on every way out of the scope, including an exception from a fetch or an installation.
    // Copying is deleted because two owners would free the same tree twice.
    ~Tree() { Json::deleteTree(root); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    JsonNode* root;
};

}  // namespace

bool isCoreModule(const UpdateEntry& entry) { return boost::algorithm::iequals(entry.module, "core"); }

std::string getOptionalUpdateEntry(const std::string& moduleName) {
    ZLOG_INFO << "Scanning for optional update, folder=" << moduleName;
    const std::string path = FileTools::getDataDir() + "/" + moduleName;
    ZLOG_INFO << "Optional update path resolves to " << path;
    const File folder(path);
    if (!folder.exists() || !folder.isDirectory()) {
        ZLOG_INFO << "Optional update folder '" << moduleName << "' not found";
        return std::string();
    }
    ZLOG_INFO << "Looking for version file in " << path;
    std::vector<std::string> names;
    folder.list(names, nullptr, false, false);
    for (const std::string& name : names) {
        // The match is case-sensitive, and the rest of the file name is the version: with the
        // prefix "version_", a file "version_1.2" reports "1.2".
        if (!boost::algorithm::starts_with(name, config_values::VERSION_PREFIX)) continue;
        const std::string element = "{\"module\":\"" + moduleName + "\",\"version\":\"" +
                                    name.substr(config_values::VERSION_PREFIX.size()) + "\"}";
        ZLOG_INFO << "Optional update entry added: " << element;
        return element;
    }
    // A folder without a version file gives the same empty result as a missing folder, so the
    // module is left out of the report.
    return std::string();
}

std::string buildOptionalUpdateJson() {
    std::string json = "[";
    bool first = true;
    for (const std::string& module : optional_updates) {
        const std::string element = getOptionalUpdateEntry(module);
        if (element.empty()) continue;
        // The comma depends on an element having been written, not on the loop position, because
        // modules without an entry are skipped. With none present the result is "[]".
        if (!first) json += ",";
        json += element;
        first = false;
    }
    return json + "]";
}

std::string processUpdateReport(const std::string& manifest) {
    UpdateEntry core;
    return processUpdateReport(manifest, core);
}

std::string processUpdateReport(const std::string& manifest, UpdateEntry& core) {
    return processUpdateReport(manifest, core, [](const URL& url, const std::string& path) {
        return download(url, path, "", true);
    });
}

std::string processUpdateReport(const std::string& manifest, const ArchiveFetch& fetch) {
    UpdateEntry core;
    return processUpdateReport(manifest, core, fetch);
}

std::string processUpdateReport(const std::string& manifest, UpdateEntry& core, const ArchiveFetch& fetch) {
    ZLOG_INFO << "Processing update report json: " << manifest;
    Tree tree(Json::parse(manifest));
    if (!tree.root) return std::string();
    const JsonNode* updates = Json::objectItem(tree.root, "updates");
    if (!updates) return std::string();
    const int count = Json::arraySize(updates);
    ZLOG_INFO << "Found " << count << " update entry(s)";
    std::string coreURL;
    for (int i = 0; i < count; ++i) {
        const JsonNode* item = Json::arrayItem(updates, i);
        // An array item that is no object keeps empty fields, so it cannot be taken for a core
        // entry.
        const bool object = item && (item->type & 0xff) == JSON_OBJECT;
        UpdateEntry entry;
        entry.version = object ? textOf(item, "version") : std::string();
        entry.module = object ? textOf(item, "module") : std::string();
        entry.url = object ? textOf(item, "url") : std::string();
        ZLOG_INFO << "Update entry added: module=" << entry.module << ", version=" << entry.version
                  << ", url=" << entry.url;
        // Tested before the module name check, so a core entry never reaches the optional
        // installation. A later core entry replaces an earlier one entirely: if the last has no
        // URL, the result is empty even though an earlier one had one.
        if (isCoreModule(entry)) {
            coreURL = entry.url;
            core = entry;
            continue;
        }
        // The name becomes folder names and a hook argument.
        if (!isAcceptableModuleName(entry.module)) {
            ZLOG_WARNING << "Skipping optional update with an unusable module name: " << entry.module;
            continue;
        }
        URL url;
        if (!URL::read(entry.url, url)) {
            ZLOG_WARNING << "Skipping optional update with an unreadable URL: " << entry.url;
            continue;
        }
        const std::string archive = FileTools::getDataDir() + "/" + kOptionalArchive;
        // A failed fetch gives up this entry alone; the loop goes on, and a core URL already found
        // is still returned. The hook runs only once the archive is there, so a failed download
        // does not trigger it.
        if (fetch(url, archive).empty()) continue;
        runProcessScript("preprocess " + entry.module, "");
        updateOptional(archive, entry.module);
    }
    return coreURL;
}

}  // namespace tov_shared
