/*
 * Keeps scanner definitions in memory by device type, fills them from a JSON file and turns a set
 * back into JSON for clients. Loading builds a set completely before placing it in the map, so a
 * lookup does not meet a half-filled one. Lookups hand out shared ownership, which lets a caller
 * go on using a set after the map has replaced or dropped it. Where both mutexes are needed, the
 * map's is taken first and the set's second; taking them the other way round could deadlock.
 */
#include "server/commands/AntivirusMap.h"

#include <exception>

#include "common/FileTools.h"
#include "common/InstalledInstance.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/Utilities.h"
#include "common/ZLog.h"

namespace http {
namespace server {

namespace Json = tov_shared::Json;
using tov_shared::JsonNode;

// Entries keep their order of arrival and duplicates are kept too. The order matters:
// getDefaultEntry takes the first match and toJSON lists them as stored.
void AntivirusSet::addEntry(const AntivirusEntry& entry) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(entry);
}

// Returns a copy made under the lock, so the caller can walk it without locking and does not see
// later additions.
std::vector<AntivirusEntry> AntivirusSet::getEntries() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries;
}

// entry is written only on a match; when the result is false it keeps the caller's content.
bool AntivirusSet::getDefaultEntry(AntivirusEntry& entry) const {
    std::lock_guard<std::mutex> guard(lock);
    for (const AntivirusEntry& e : entries) {
        if (e.isDefault) {
            entry = e;
            return true;
        }
    }
    return false;
}

std::string AntivirusSet::toJSON() const {
    std::lock_guard<std::mutex> guard(lock);
    JsonNode* root = Json::createObject();
    Json::addToObject(root, "device", Json::createString(device));
    JsonNode* list = Json::createArray();
    for (const AntivirusEntry& e : entries) {
        JsonNode* item = Json::createObject();
        Json::addToObject(item, "name", Json::createString(e.name));
        Json::addToObject(item, "cmd", Json::createString(e.cmd));
        Json::addToObject(item, "default", Json::createBool(e.isDefault ? 1 : 0));
        Json::addToObject(item, "maxfilesize", Json::createNumber(static_cast<int64_t>(e.maxfilesize)));
        Json::addToObject(item, "filter", Json::createString(e.filter));
        Json::addToArray(list, item);
    }
    Json::addToObject(root, "entries", list);
    std::string text = Json::toString(root);
    // Only root is deleted because the list and its items hang below it. The text has to be taken
    // before this.
    Json::deleteTree(root);
    return text;
}

AntivirusMap& AntivirusMap::getInstance() { return tov_shared::InstalledInstance<AntivirusMap>::installedOrDefault(); }

std::shared_ptr<AntivirusSet> AntivirusMap::find(const std::string& device) const {
    std::lock_guard<std::mutex> guard(mtx);
    const auto it = sets.find(device);
    // Searching with find instead of the index operator keeps an unknown device from leaving an
    // empty slot in the map.
    return it == sets.end() ? nullptr : it->second;
}

void AntivirusMap::put(const std::string& device, std::shared_ptr<AntivirusSet> set) {
    std::lock_guard<std::mutex> guard(mtx);
    // An earlier set for the same device is replaced, not merged; callers that still hold it keep
    // the old entries.
    sets[device] = std::move(set);
}

void AntivirusMap::clear() {
    std::lock_guard<std::mutex> guard(mtx);
    sets.clear();
}

// Merges the file into the table: a device named in the file gets a new set, one that is not named
// keeps its old set. Call clear first for a table that mirrors the file alone. The map's mutex is
// held throughout, so lookups wait while the file is read.
void AntivirusMap::load(const std::string& given) {
    std::lock_guard<std::mutex> guard(mtx);
    const std::string path = given.empty() ? tov_shared::FileTools::getAntivirusFile() : given;
    ZLOG_INFO << "Loading antivirus definitions: " << path;
    uint64_t size = 0;
    std::unique_ptr<char[]> bytes = tov_shared::FileTools::readFile(path, size);
    if (!bytes) {
        ZLOG_WARNING << "Unable to read antivirus definitions from " << path;
        return;
    }
    ZLOG_TRACE << "Read in " << size << " bytes from antivirus master list";
    // The string is built with an explicit size, so the buffer needs no terminating zero.
    JsonNode* root = Json::parse(std::string(bytes.get(), size));
    try {
        JsonNode* list = root ? Json::getItem(root, "avList") : nullptr;
        if (list) {
            ZLOG_TRACE << "Found " << Json::arraySize(list) << " antivirus definition set(s)";
            for (JsonNode* element : Json::children(list)) {
                const std::string device = Json::getString(element, "device", "");
                ZLOG_TRACE << "Reading json antivirus set, device=\"" << device << "\"";
                JsonNode* entries = Json::getItem(element, "entries");
                // An element without "entries" leaves any earlier set of that device alone. An
                // empty list still stores a set, and get-antivirus-list then answers with no
                // entries instead of an error.
                if (!entries) continue;
                auto set = std::make_shared<AntivirusSet>(device);
                ZLOG_TRACE << "Found " << Json::arraySize(entries) << " antivirus entry(s) for set";
                for (JsonNode* item : Json::children(entries)) {
                    AntivirusEntry entry;
                    entry.name = Json::getString(item, "name", "");
                    entry.cmd = Json::getString(item, "cmd", "");
                    entry.isDefault = Json::getBool(item, "default", false);
                    entry.maxfilesize = Json::getUInt64(item, "maxfilesize", 0);
                    entry.filter = Json::getString(item, "filter", "");
                    // An entry needs both a name and a command; one lacking either is dropped and
                    // the rest of the set is still loaded.
                    if (entry.name.empty() || entry.cmd.empty()) continue;
                    ZLOG_TRACE << "Adding antivirus entry name=" << entry.name << ", cmd=" << entry.cmd
                               << ", default=" << (entry.isDefault ? "true" : "false")
                               << ", max filesize=" << entry.maxfilesize << ", filter=" << entry.filter;
                    set->addEntry(entry);
                }
                // Reached only after the set's entries are read. If the second of two devices
                // throws, the first already has its new set and the second keeps its old one. A
                // device listed twice ends with the later set.
                sets[device] = set;
            }
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error reading antivirus definitions: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unknown error reading antivirus definitions";
    }
    // Placed after the handlers so that the tree is freed on the failure path as well.
    Json::deleteTree(root);
}

// Takes no lock, so a slow scanner does not hold up lookups in the table.
bool AntivirusMap::validateCommand(const std::string& cmd) {
    if (cmd.empty()) return false;
    return tov_shared::Utilities::virusScan(cmd, tov_shared::FileTools::getExePath(), false, "", 0);
}

}  // namespace server
}  // namespace http
