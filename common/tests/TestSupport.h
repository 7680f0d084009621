// Small helpers shared by the tests: a private temporary folder removed with
// its contents, and whole-file reads and writes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace tov_shared {
namespace testing_support {

inline std::string makeTempDirPath() {
    char tmpl[] = "/tmp/vessolintest.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "";
}

// A new private folder, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir() : path(makeTempDirPath()) {}
    ~TempDir() {
        if (!path.empty()) {
            boost::system::error_code ec;
            boost::filesystem::remove_all(path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A new private folder that the caller removes.
inline std::string makeTempDir() { return makeTempDirPath(); }

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace testing_support
}  // namespace tov_shared
