#include "agent/UpdaterHandover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/ExitProtocol.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "common/config_values.h"

namespace tov_shared {

namespace {

bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Holds the staged file open while it is checked, so the checks apply to one
// file and not to whatever the name points at a moment later.
class StagedFile {
public:
    explicit StagedFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), error_(errno) {}
    ~StagedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Empty when the file may be executed; otherwise why not.
    std::string refusal() const {
        if (fd_ < 0) return std::string("cannot open: ") + std::strerror(error_);
        struct stat st;
        if (::fstat(fd_, &st) != 0) return std::string("cannot examine: ") + std::strerror(errno);
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        if (st.st_uid != ::geteuid())
            return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                   std::to_string(::geteuid());
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
        if (!(st.st_mode & S_IXUSR)) return "not executable by its owner";
        return std::string();
    }

private:
    int fd_;
    int error_;
};

}  // namespace

void upgradeUpdater() {
    ZLOG_INFO << "Processing updater upgrade";

    const std::string folder = FileTools::getDataDir();
    const std::string staged = folder + "/" + config_values::UPDATER;
    const std::string installed = folder + "/" + config_values::BASE_UPDATER;

    if (!pathExists(staged)) {
        ZLOG_FATAL << "Updater upgrade specified but no upgrader found";
        requestExit(-1);
    }
    if (!pathExists(installed)) {
        ZLOG_FATAL << "Updater upgrade specified but no existing upgrader found";
        requestExit(-1);
    }

    {
        StagedFile file(staged);
        const std::string refusal = file.refusal();
        if (!refusal.empty()) {
            ZLOG_ERROR << "Staged updater refused: " << staged << ": " << refusal;
            requestExit(-1);
        }

        // One rename: the installed updater is replaced atomically and is never
        // missing, even if the agent dies right here.
        ZLOG_INFO << "Renaming new updater: " << staged;
        if (::rename(staged.c_str(), installed.c_str()) != 0) {
            ZLOG_ERROR << "Error renaming " << staged << " to " << installed << ": "
                       << std::strerror(errno);
            requestExit(-1);
        }
    }

    ZLOG_INFO << "Executing new updater in process space";
    // The new image keeps nothing of this one: write out the queued lines first.
    ZLog::shutdown();
    char* const args[] = {const_cast<char*>(installed.c_str()), nullptr};
    ::execv(installed.c_str(), args);
    const int error = errno;

    ZLog::restart();
    ZLOG_ERROR << "Error executing new updater " << installed << ": " << std::strerror(error);
    requestExit(-1);
}

}  // namespace tov_shared
