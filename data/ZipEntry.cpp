#include "data/ZipEntry.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "common/Descriptor.h"
#include "common/Exceptions.h"
#include "common/File.h"
#include "common/RegularFile.h"
#include "common/ZLog.h"
#include "shared/resource/IResourceListener.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

namespace {

const char* const WALK_STOPPED = "Zip walk stopped, the data connection is closed";

// The deepest folders of the walk keep their descriptors while a subfolder
// is walked; the ones above are opened again on the way back, and must
// still be the folder they were. A deep tree costs no descriptor per level.
constexpr size_t HELD_FOLDERS = 32;

std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A mapped location on this machine's file system (not a network, media or
// report location, nor the virtual root).
bool isLocal(const std::string& location) { return !location.empty() && location[0] == '/'; }

void append(std::string& path, const std::string& name) {
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
}

// Where an open descriptor leads, as the kernel names it; "" when unknown.
std::string realPathOf(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool liesWithin(const std::string& root, const std::string& path) {
    if (root.empty() || path.empty() || path[0] != '/') return false;
    if (root == "/") return true;
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name of a zip path's own folder in the archive.
std::string topFolderName(const std::string& path, const LightResourceInfo& info) {
    const std::string pathName = lastComponent(path);
    const std::string infoName = lastComponent(info.getName());
    ZLOG_TRACE << "Top directory in zip file, File(path).getName() = " << pathName
               << ", File(info.getName()).getName() = " << infoName;
    if (path.compare(0, 8, "/Network") == 0 && pathName != infoName) {
        ZLOG_TRACE << "zipPath set to share name: " << pathName;
        return pathName;
    }
    ZLOG_TRACE << "zipPath set to path info name: " << info.getName();
    return info.getName();
}

// The folder (links resolved) that everything below path must stay in: the
// mapping of its shortest prefix that maps to a local folder, which is its
// share's folder, its mount point or the root folder. "" when none does.
std::string confinementRoot(IResourceListener& resources, const std::string& path) {
    std::string prefix;
    size_t at = 0;
    while (true) {
        try {
            std::string devicePath;
            std::string localPath;
            const bool mounted = resources.resolvePath(prefix, devicePath, localPath, PathAccess::Write);
            const std::string location = mounted ? localPath : devicePath;
            if (isLocal(location)) return path_rules::resolved(location);
        } catch (const std::exception& e) {
            ZLOG_DEBUG1 << "No share folder at " << path_rules::printable(prefix) << ": " << e.what();
        }
        at = path.find_first_not_of('/', at);
        if (at == std::string::npos) return std::string();
        const size_t end = path.find('/', at);
        prefix += "/" + path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? path.size() : end;
    }
}

// One walk: the zip paths of one archive, each walked with its own record
// of folders entered.
class ZipWalk {
public:
    ZipWalk(IResourceListener& resources, const ZipWalkControl& control, std::vector<ZipEntry>& entries)
        : resources(resources), control(control), entries(entries), lastAlive(std::chrono::steady_clock::now()) {}
    ~ZipWalk() {
        for (const Folder& folder : folders)
            if (folder.fd >= 0) ::close(folder.fd);
    }
    ZipWalk(const ZipWalk&) = delete;
    ZipWalk& operator=(const ZipWalk&) = delete;

    // The virtual levels (the root, the network, its servers) go through the
    // resource handler; a local location is walked from its open folders.
    // A zip path that cannot be mapped fails the walk; below it, a virtual
    // entry that cannot (a share, a server) is left out.
    void walk(const std::string& path, const std::string& base) {
        checkpoint();
        if (base.empty()) {
            walkMapped(path, base);
            return;
        }
        try {
            walkMapped(path, base);
        } catch (const spool_exception&) {
            throw;
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Zip entry left out, " << e.what() << ": " << path_rules::printable(path);
        }
    }

private:
    void walkMapped(const std::string& path, const std::string& base) {
        const LightResourceInfo info = resources.getVirtualInfo(path, true, true);
        std::string devicePath;
        std::string localPath;
        // A folder is mapped as its listing maps it: the Samba rules are
        // asked of its entries.
        const bool mounted = resources.resolvePath(path, devicePath, localPath,
                                                   info.isTraversable() ? PathAccess::Write : PathAccess::Read);
        const std::string location = mounted ? localPath : devicePath;
        const std::string own = info.getName();
        const std::string name =
            !base.empty() ? base + "/" + own : info.isTraversable() ? topFolderName(path, info) : own;
        if (isLocal(location)) {
            walkLocal(path, location, name);
            return;
        }
        if (!info.isTraversable()) {
            leaveOut("no readable regular file", path);
            return;
        }
        ZLOG_INFO << "Traversing directory " << path << " for compression";
        const GetChildrenResponse children = resources.getChildren(path, LightPagination(0, 0), false);
        for (const LightResourceInfo& child : children.getList()) walk(path + "/" + child.getName(), name);
    }

    struct Folder {
        int fd = -1;  // owned; -1 while a deeper folder holds its place
        struct stat status {};
        std::vector<std::string> names;
        size_t next = 0;
        // The walk's paths at this folder.
        size_t virtualLength = 0;
        size_t localLength = 0;
        size_t nameLength = 0;
    };

    void walkLocal(const std::string& path, const std::string& location, const std::string& name) {
        root = confinementRoot(resources, path);
        entered.clear();
        virtualPath = path;
        localPath = location;
        entryName = name;
        // The zip path's own links were confined by its mapping; followed
        // here once more, the place the open reached is what counts.
        visitFollowed(AT_FDCWD, location);
        while (!folders.empty()) {
            checkpoint();
            Folder& folder = folders.back();
            virtualPath.resize(folder.virtualLength);
            localPath.resize(folder.localLength);
            entryName.resize(folder.nameLength);
            if (folder.next == folder.names.size()) {
                if (folder.fd >= 0) ::close(folder.fd);
                folders.pop_back();
                continue;
            }
            if (folder.fd < 0 && !reopen(folder)) {
                folder.next = folder.names.size();
                continue;
            }
            const std::string entry = folder.names[folder.next++];
            append(virtualPath, entry);
            append(localPath, entry);
            append(entryName, entry);
            visit(folder.fd, entry);
        }
    }

    // One entry of an open folder, looked up by name in it.
    void visit(int folder, const std::string& name) {
        if (localPath.size() >= PATH_MAX) {
            leaveOut("path too long", localPath);
            return;
        }
        if (!resources.showsEntry(virtualPath, localPath)) {
            ZLOG_INFO << "Filtering out for compression: " << path_rules::printable(localPath);
            return;
        }
        struct stat status {};
        if (!underAccountGroups([&] { return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0; })) {
            leaveOut("no status", localPath);
            return;
        }
        if (S_ISLNK(status.st_mode)) {
            visitFollowed(folder, name);
        } else if (S_ISDIR(status.st_mode)) {
            int fd = -1;
            underAccountGroups([&] {
                fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                return fd >= 0;
            });
            enter(fd, status);
        } else if (S_ISREG(status.st_mode)) {
            struct stat opened {};
            add(openRegularFileAt(folder, name, O_RDONLY, false, 0666, &opened), status, opened, localPath);
        } else {
            leaveOut("not a regular file", localPath);
        }
    }

    // An entry whose links are followed: confined by where the open led.
    void visitFollowed(int folder, const std::string& name) {
        Descriptor handle(-1);
        underAccountGroups([&] {
            handle.fd = ::openat(folder, name.c_str(), O_PATH | O_CLOEXEC);
            return handle.fd >= 0;
        });
        if (handle.fd < 0) {
            leaveOut(errno == ELOOP ? "a link to itself" : "nothing readable there", localPath);
            return;
        }
        struct stat status {};
        const std::string target = realPathOf(handle.fd);
        if (::fstat(handle.fd, &status) != 0 || !liesWithin(root, target)) {
            leaveOut("a link out of its share", localPath);
            return;
        }
        if (!resources.showsEntry(virtualPath, target)) {
            ZLOG_INFO << "Filtering out for compression: " << path_rules::printable(target);
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            int fd = -1;
            underAccountGroups([&] {
                fd = ::openat(handle.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                return fd >= 0;
            });
            enter(fd, status);
        } else if (S_ISREG(status.st_mode)) {
            struct stat opened {};
            const std::string reached = "/proc/self/fd/" + std::to_string(handle.fd);
            add(openRegularFile(reached, O_RDONLY, true, 0666, &opened), status, opened, target);
        } else {
            leaveOut("not a regular file", localPath);
        }
    }

    // A folder found as status, opened as fd (-1: not readable).
    void enter(int fd, const struct stat& status) {
        Descriptor owned(fd);
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !sameFile(opened, status)) {
            leaveOut("no readable folder", localPath);
            return;
        }
        if (!entered.insert({opened.st_dev, opened.st_ino}).second) {
            leaveOut("a folder reached again", localPath);
            return;
        }
        Folder folder;
        folder.status = opened;
        if (!readNames(fd, folder.names)) {
            leaveOut("no readable folder", localPath);
            return;
        }
        ZLOG_INFO << "Traversing directory " << virtualPath << " for compression";
        folder.virtualLength = virtualPath.size();
        folder.localLength = localPath.size();
        folder.nameLength = entryName.size();
        folder.fd = owned.release();
        folders.push_back(std::move(folder));
        if (folders.size() > HELD_FOLDERS) {
            Folder& above = folders[folders.size() - 1 - HELD_FOLDERS];
            if (above.fd >= 0) ::close(above.fd);
            above.fd = -1;
        }
    }

    static bool readNames(int fd, std::vector<std::string>& names) {
        const int listed = ::dup(fd);
        if (listed < 0) return false;
        DIR* const dir = ::fdopendir(listed);
        if (!dir) {
            ::close(listed);
            return false;
        }
        while (const struct dirent* entry = ::readdir(dir)) {
            const char* const name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
        return true;
    }

    // A folder whose descriptor went to deeper ones, opened again by its
    // path: only while it is still the folder the walk entered.
    bool reopen(Folder& folder) {
        int fd = -1;
        underAccountGroups([&] {
            fd = ::open(localPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return fd >= 0;
        });
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !sameFile(opened, folder.status)) {
            if (fd >= 0) ::close(fd);
            leaveOut("a folder that changed during the walk, with its remaining entries", localPath);
            return false;
        }
        folder.fd = fd;
        return true;
    }

    void add(int fd, const struct stat& found, const struct stat& opened, const std::string& file) {
        if (fd < 0) {
            leaveOut("no readable regular file", localPath);
            return;
        }
        ::close(fd);
        if (!sameFile(found, opened)) {
            leaveOut("a file that changed during the walk", localPath);
            return;
        }
        ZLOG_INFO << "Adding file for compression, device path=" << virtualPath
                  << ", zip relative path=" << entryName;
        ZipEntry entry;
        entry.file = file;
        entry.name = entryName;
        entry.device = opened.st_dev;
        entry.inode = opened.st_ino;
        entries.push_back(std::move(entry));
    }

    void leaveOut(const char* why, const std::string& path) const {
        ZLOG_WARNING << "Zip entry left out, " << why << ": " << path_rules::printable(path);
    }

    void checkpoint() {
        if (control.stopped && control.stopped()) throw spool_exception(WALK_STOPPED);
        if (!control.keepAlive) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastAlive < control.keepAliveEvery) return;
        control.keepAlive();
        lastAlive = now;
    }

    IResourceListener& resources;
    const ZipWalkControl& control;
    std::vector<ZipEntry>& entries;
    std::chrono::steady_clock::time_point lastAlive;
    std::string root;
    std::set<std::pair<dev_t, ino_t>> entered;
    std::vector<Folder> folders;
    // The current entry's virtual path, local path and name in the archive.
    std::string virtualPath;
    std::string localPath;
    std::string entryName;
};

}  // namespace

int ZipEntry::open() const {
    struct stat status {};
    const int fd = openRegularFile(file, O_RDONLY, false, 0666, &status);
    if (fd < 0) return -1;
    if (status.st_dev == device && status.st_ino == inode) return fd;
    ::close(fd);
    ZLOG_WARNING << "Zip entry left out, the file changed since the walk: " << path_rules::printable(file);
    return -1;
}

void collectZipEntries(IResourceListener& resources, const std::string& path, std::vector<ZipEntry>& entries,
                       const ZipWalkControl& control) {
    ZipWalk(resources, control, entries).walk(path, "");
}

std::vector<ZipEntry> resolveZipEntries(IResourceListener& resources, const std::vector<std::string>& paths,
                                        const ZipWalkControl& control) {
    std::vector<ZipEntry> entries;
    ZipWalk walk(resources, control, entries);
    for (const std::string& path : paths) walk.walk(path, "");
    return entries;
}

}  // namespace tov_shared
