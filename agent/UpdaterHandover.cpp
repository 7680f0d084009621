/*
 * Checks that both updater files exist, vets the staged one, renames it over the installed one and
 * executes the result in place of this process. Each failed step logs its reason and calls
 * requestExit(-1), and the later steps count on that call not returning.
 */
#include "agent/UpdaterHandover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/ExitProtocol.h"
#include "common/FileTools.h"
#include "common/StagedFile.h"
#include "common/ZLog.h"
#include "common/config_values.h"

namespace tov_shared {

namespace {

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// missing.
bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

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
    // The first argument is the program's own path, and the null pointer ends the list, as execv
    // requires.
    char* const args[] = {const_cast<char*>(installed.c_str()), nullptr};
    ::execv(installed.c_str(), args);
    // Reached only when execv failed. errno is saved first, because restarting the log may
    // overwrite it.
    const int error = errno;

    ZLog::restart();
    ZLOG_ERROR << "Error executing new updater " << installed << ": " << std::strerror(error);
    // The rename stands at this point, so the new updater stays installed.
    requestExit(-1);
}

}  // namespace tov_shared
