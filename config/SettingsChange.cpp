/*
 * Removes one account from the settings and queues a single undo step that restores it along with
 * the directory records that went with it, found by comparing the directory's list before and
 * after.
 */
#include "config/SettingsChange.h"

#include <algorithm>

#include "config/IDirectoryServers.h"

namespace tov_shared {

bool SettingsChange::removeAccount(const std::string& code) {
    const std::shared_ptr<CfgShare> account = target.findAccount(code);
    if (!account) return false;
    IDirectoryServers* directory = IDirectoryServers::installed();
    // Read before removeCode, which may shrink the directory's list; it stays empty when no
    // directory is installed.
    std::vector<IDirectoryServers::Record> before;
    if (directory) before = directory->getServers();
    target.removeCode(code);
    std::vector<IDirectoryServers::Record> removed;
    if (directory) {
        const std::vector<IDirectoryServers::Record> after = directory->getServers();
        for (const IDirectoryServers::Record& record : before) {
            const bool kept = std::any_of(after.begin(), after.end(), [&record](const auto& other) {
                return other.sid == record.sid && other.did == record.did;
            });
            if (!kept) removed.push_back(record);
        }
    }
    CfgSettings* settings = &target;
    // The captured shared_ptr keeps the account alive after the settings drop it.
    onUndo([settings, account, directory, removed] {
        settings->addAccount(account);
        if (!directory) return;
        for (const IDirectoryServers::Record& record : removed) directory->addServer(record);
    });
    return true;
}

}  // namespace tov_shared
