// The table of known antivirus scanners per device type, filled from the
// master list "avlist.json", and the validation of a scan command on the
// agent's own executable.
//
// Locking: an AntivirusSet's lock guards its entries; the map's mtx guards
// sets. Each is a leaf: held only inside one member, never both at once, and
// no member calls another while holding its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http {
namespace server {

struct AntivirusEntry {
    std::string name;
    std::string cmd;
    bool isDefault = false;
    uint64_t maxfilesize = 0;
    std::string filter;
};

class AntivirusSet {
public:
    explicit AntivirusSet(std::string device) : device(std::move(device)) {}

    const std::string& getDevice() const { return device; }
    void addEntry(const AntivirusEntry& entry);
    std::vector<AntivirusEntry> getEntries() const;
    // The first entry marked default; false when none is.
    bool getDefaultEntry(AntivirusEntry& entry) const;
    // {"device":..,"entries":[{"name","cmd","default","maxfilesize","filter"}]}
    std::string toJSON() const;

private:
    mutable std::mutex lock;
    std::vector<AntivirusEntry> entries;  // guarded by lock
    const std::string device;
};

class AntivirusMap {
public:
    // The table the agent's services installed (InstalledInstance); tests
    // build their own and install it for their scope.
    static AntivirusMap& getInstance();
    AntivirusMap() = default;
    AntivirusMap(const AntivirusMap&) = delete;
    AntivirusMap& operator=(const AntivirusMap&) = delete;
    // The set stored for the device text (exact bytes), null when none.
    std::shared_ptr<AntivirusSet> find(const std::string& device) const;
    void put(const std::string& device, std::shared_ptr<AntivirusSet> set);
    // Fills the table from the master list (empty path: the application
    // folder's "avlist.json"); what was stored before a failure stays.
    void load(const std::string& path);
    void clear();

    // True when the command exits 0 on the agent's own executable; false for
    // an empty command.
    static bool validateCommand(const std::string& cmd);

private:
    mutable std::mutex mtx;
    std::map<std::string, std::shared_ptr<AntivirusSet>> sets;  // guarded by mtx
};

}  // namespace server
}  // namespace http
