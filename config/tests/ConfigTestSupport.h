// Helpers of the configuration tests: a private installation folder per
// test and file helpers. Tests that touch DataHandler::settings or the LDAP
// manager run in a forked child (runForked), so each starts from a fresh
// process-wide state.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "common/FileTools.h"
#include "common/PasswordObfuscation.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace tov_shared {
namespace testing_support {

// A private installation folder the process's paths point at.
class TempInstall {
public:
    TempInstall() : dir(folder.path) { FileTools::setPaths(dir + "/vessolin.connector", "vessolinapp"); }
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    std::string configFile() const { return dir + "/.vessolin-config"; }

private:
    TempDir folder;

public:
    std::string dir;
};

inline std::string readWhole(const std::string& path) { return readAll(path); }
inline void writeWhole(const std::string& path, const std::string& text) { writeText(path, text); }

inline std::string fixture(const std::string& name) {
    return readWhole(std::string(TEST_SOURCE_DIR) + "/fixtures/" + name);
}

// Replaces every "@OBF(text)@" by the stored (obfuscated) form of text.
inline std::string expandObfuscated(std::string text) {
    for (size_t start; (start = text.find("@OBF(")) != std::string::npos;) {
        const size_t end = text.find(")@", start);
        if (end == std::string::npos) break;
        const std::string plain = text.substr(start + 5, end - start - 5);
        text.replace(start, end + 2 - start, PasswordObfuscation::obfuscate(plain));
    }
    return text;
}

inline mode_t permissionBits(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) { return pathExists(path); }

}  // namespace testing_support
}  // namespace tov_shared
