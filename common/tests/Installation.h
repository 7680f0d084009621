// A throw-away installation folder laid out as the two programs expect it:
// the updater "vessolin" and the agent "vessolin.connector" side by side, the
// application folder "vessolinapp" below them and the version marker
// "vessolin.version.<version>"; each test places the pieces it needs.
// Removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {

class Installation {
public:
    Installation()
        : dir(folder.path), appDir(dir + "/vessolinapp"), agentPath(dir + "/vessolin.connector"),
          updaterPath(dir + "/vessolin") {
        std::filesystem::create_directory(appDir);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    std::string path(const std::string& name) const { return folder.file(name); }

    // Copies the program (a built executable or a script) into place, 0755.
    void addAgent(const std::string& program) const { addProgram(program, agentPath); }
    void addUpdater(const std::string& program) const { addProgram(program, updaterPath); }
    // The marker the updater reads the installed version from.
    void addVersionMarker(const std::string& version) const { writeText(path("vessolin.version." + version), ""); }

private:
    static void addProgram(const std::string& program, const std::string& target) {
        std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(target, std::filesystem::perms(0755));
    }

    TempDir folder;

public:
    std::string dir;
    std::string appDir;
    std::string agentPath;
    std::string updaterPath;
};

}  // namespace testing_support
}  // namespace tov_shared
