#include "data/ZipEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/RegularFile.h"
#include "common/ZLog.h"
#include "data/DataSpooler.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

int ZipEntry::open() const {
    struct stat status {};
    const int fd = openRegularFile(file, O_RDONLY, false, 0666, &status);
    if (fd < 0) return -1;
    if (status.st_dev == device && status.st_ino == inode) return fd;
    ::close(fd);
    ZLOG_WARNING << "Zip entry left out, the file changed since its command: " << path_rules::printable(file);
    return -1;
}

std::vector<ZipEntry> resolveZipEntries(IResourceListener& resources, const std::vector<std::string>& paths) {
    std::vector<std::string> devicePaths;
    std::vector<std::string> names;
    for (const std::string& path : paths) DataSpooler::collectZipEntries(&resources, path, devicePaths, names, "");
    std::vector<ZipEntry> entries;
    entries.reserve(devicePaths.size());
    for (size_t i = 0; i < devicePaths.size(); ++i) {
        // The link a listing follows is followed here, once.
        ZipEntry entry;
        entry.file = path_rules::resolved(devicePaths[i]);
        struct stat status {};
        // Opened as the spooler will open it: the account's right to read
        // it, tried under its groups, and its kind, without blocking.
        const int fd = entry.file.empty() ? -1 : openRegularFile(entry.file, O_RDONLY, false, 0666, &status);
        if (fd < 0) {
            ZLOG_INFO << "Zip entry left out, no readable regular file: " << path_rules::printable(devicePaths[i]);
            continue;
        }
        ::close(fd);
        entry.name = names[i];
        entry.device = status.st_dev;
        entry.inode = status.st_ino;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tov_shared
