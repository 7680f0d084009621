// Both sides of the manifest exchange with the update server: the
// "updateInfo" report of the optional modules present, and the manifest
// reply, whose optional entries are downloaded and installed at once and
// whose core entry is handed back to the update check. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/URL.h"

namespace tov_shared {

// The optional modules the updater reports.
extern const std::vector<std::string> optional_updates;

struct UpdateEntry {
    std::string url;
    std::string module;
    std::string version;
};

// "core" in any case, exactly.
bool isCoreModule(const UpdateEntry& entry);
// {"module":"<name>","version":"<v>"} for a module folder holding a
// "version_<v>" file (the first listed), else empty.
std::string getOptionalUpdateEntry(const std::string& moduleName);
// The compact JSON array of getOptionalUpdateEntry for optional_updates.
std::string buildOptionalUpdateJson();
// Installs every usable optional entry of the manifest and returns the last
// core entry's URL (empty for none, or for a manifest that is no JSON or has
// no "updates"). An optional entry whose URL does not read is skipped.
std::string processUpdateReport(const std::string& manifest);
// As above; core becomes the last core entry (left as it is when none).
std::string processUpdateReport(const std::string& manifest, UpdateEntry& core);
// The same with the archive download handed in (download() with archive
// true: "OK" once the archive lies whole at the path, else empty).
using ArchiveFetch = std::function<std::string(const URL& url, const std::string& path)>;
std::string processUpdateReport(const std::string& manifest, const ArchiveFetch& fetch);
std::string processUpdateReport(const std::string& manifest, UpdateEntry& core, const ArchiveFetch& fetch);

}  // namespace tov_shared
