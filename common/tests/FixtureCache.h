// Read-only fixtures that take seconds of CPU to make (pictures, documents,
// keys), made once per test binary instead of once per test: CTest runs
// every test in a process of its own, several at once. A set is a folder
// under the build tree named after its recipe, so a changed recipe makes a
// new set. The first process that needs it makes it in a temporary folder
// beside it, under a lock the others wait on, and renames it into place
// whole; a process never sees half a set. Tests only read it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace tov_shared {
namespace testing_support {

using Command = std::vector<std::string>;
// Commands that run at once; a recipe's stages run one after another.
using CommandStage = std::vector<Command>;

// Runs every command of the stage at once (no shell, output discarded), in
// folder when one is given, and waits for all; whether each exited 0. A
// failure names the command on stderr.
inline bool runStage(const CommandStage& stage, const std::string& folder = "") {
    std::vector<pid_t> pids;
    for (const auto& words : stage) {
        std::vector<char*> argv;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    bool all = true;
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        const bool waited = pids[i] > 0 && ::waitpid(pids[i], &status, 0) == pids[i];
        if (waited && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        std::string line;
        for (const auto& w : stage[i]) line += w + " ";
        std::fprintf(stderr, "fixture command failed: %s\n", line.c_str());
        all = false;
    }
    return all;
}

// Holds an exclusive lock on a file while it lives, when it got one within
// the limit (another process may be making a large set on a busy machine).
class FileLock {
public:
    explicit FileLock(const std::string& path, std::chrono::seconds limit = std::chrono::minutes(10))
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) return;
        held_ = waitUntil([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, limit);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The folder of fixture set `name`, made by make(folder) when the binary
// has none yet; "" when it could not be made. The recipe text names what
// make does: another text is another set.
inline std::string sharedFixtures(const std::string& name, const std::string& recipe,
                                  const std::function<bool(const std::string&)>& make) {
    char key[32];
    std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>()(recipe));
    const std::string root = std::string(PROJECT_BINARY_DIR) + "/test-fixtures/" + program_invocation_short_name;
    const std::string folder = root + "/" + name + "-" + key;
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return folder;
    boost::system::error_code ec;
    boost::filesystem::create_directories(root, ec);
    FileLock lock(folder + ".lock");
    if (!lock.held()) return "";
    if (::stat(folder.c_str(), &st) == 0) return folder;  // made while this one waited
    std::string scratch = folder + ".XXXXXX";
    if (!::mkdtemp(&scratch[0])) return "";
    if (!make(scratch) || ::chmod(scratch.c_str(), 0755) != 0 || ::rename(scratch.c_str(), folder.c_str()) != 0) {
        boost::filesystem::remove_all(scratch, ec);
        return "";
    }
    return folder;
}

// A set made by running the stages' commands in its folder (file names in
// them are relative to it). A different salt makes a different set (one a
// day, for certificates that expire).
inline std::string sharedFixtures(const std::string& name, const std::vector<CommandStage>& stages,
                                  const std::string& salt = "") {
    std::string recipe = salt + '\n';
    for (const auto& stage : stages) {
        for (const auto& command : stage) {
            for (const auto& word : command) recipe += word + '\0';
            recipe += '\n';
        }
        recipe += "--\n";
    }
    return sharedFixtures(name, recipe, [&](const std::string& folder) {
        for (const auto& stage : stages)
            if (!runStage(stage, folder)) return false;
        return true;
    });
}

}  // namespace testing_support
}  // namespace tov_shared
