// One entry of the report whitelist: where the report shows in the virtual
// tree, the command line that generates it and the file that command writes.
// Only the whitelist file makes definitions; the service names a report by
// its virtual path alone.
#pragma once

#include <ostream>
#include <string>

#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class ReportDefinition {
public:
    ReportDefinition(const ShareEntry& entry, const std::string& script, const std::string& smbPath)
        : entry(entry), script(script), smbPath(smbPath) {}

    // Its path is the folder that lists the report, its name the report's.
    const ShareEntry& getVirtual() const { return entry; }
    // Run through the shell: an administrator's command line.
    const std::string& getScript() const { return script; }
    // The file the script leaves, which is then streamed.
    const std::string& getSmbPath() const { return smbPath; }
    // The virtual path that names the report: its folder, "/", its name.
    std::string getVirtualPath() const { return entry.getPath() + "/" + entry.getName(); }

private:
    ShareEntry entry;
    std::string script;
    std::string smbPath;
};

inline std::ostream& operator<<(std::ostream& os, const ReportDefinition& definition) {
    return os << "ShareEntry: path=" << definition.getSmbPath() << ", script=" << definition.getScript()
              << ", virtual=" << definition.getVirtual();
}

}  // namespace tov_shared
