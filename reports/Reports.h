// The report whitelist "dbgen.json" of the application folder, read once at
// start-up, and the generation of a report by its script.
//
// Definitions are shared and never change once loaded: a caller may keep
// one as long as it likes. The list only grows.
//
// Locking: mtx guards definitions and nothing else; no member takes it
// while holding it, and nothing outside the class runs under it. generate
// takes no list lock (one report's generations run one at a time, under a
// lock per output file).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reports/ReportDefinition.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {

class User;

class Reports {
public:
    static constexpr const char* WHITELIST_FILE = "dbgen.json";
    static constexpr int64_t SCRIPT_TIMEOUT_MILLIS = 3600000;

    // The whitelist the agent's services installed (InstalledInstance);
    // definitions handed out are shared, so they outlive it. Tests build
    // their own and install it for their scope.
    static Reports& getInstance();
    Reports() = default;
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    // Appends the complete definitions of "<application folder>/dbgen.json"
    // (or of path). Never throws; what cannot be read is logged.
    void loadWhitelist();
    void loadWhitelist(const std::string& path);

    // The first definition whose folder, "/" and name equal path exactly.
    std::shared_ptr<const ReportDefinition> findEntry(const std::string& path) const;
    // Appends one entry per definition listed in exactly that folder; the
    // number appended.
    int32_t listEntries(const std::string& path, std::list<LightResourceInfo>& list, int32_t security) const;
    // A read-only file without size or date, icon REPORT.
    static LightResourceInfo toResourceInfo(const std::string& name, int32_t security);
    // Removes the earlier output, runs the script (under the process's
    // identity, which the caller has taken) and returns the output's path.
    // Throws report_exception when the script left no file.
    static std::string generate(const ReportDefinition& definition, User* user);

    size_t size() const;

private:
    mutable std::mutex mtx;
    std::vector<std::shared_ptr<const ReportDefinition>> definitions;
};

}  // namespace tov_shared
