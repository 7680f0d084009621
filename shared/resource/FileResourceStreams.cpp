// Content streams of the resource handler: what the data spooler reads a
// download from and writes an upload into.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/Exceptions.h"
#include "common/FileTools.h"
#include "common/RegularFile.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "device/ISMBManager.h"
#include "network/INetworkManager.h"
#include "revision/RevisionManager.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"
#include "shared/resource/TransferLocation.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {

namespace {

const char* const MEDIA_FAILED = "Error transferring data from media source: ";
const char* const NOT_EXISTING = "Resource does not exist: ";
const char* const IS_DIRECTORY = "Resource is a directory: ";
const char* const NOT_READABLE = "Resource cannot be read: ";
const char* const NOT_OPENED = "Resource cannot be opened: ";
const char* const NOT_WRITABLE = "Resource cannot be written, access denied: ";
const char* const SEEK_FAILED = "Resource error during seek: ";
const char* const REVISION_NOT_IN_HISTORY = "Revision not found for resource: ";
const char* const CLOSE_FAILED = "Error closing random access file: ";
// Beside the target, hidden; every "%" a random hexadecimal digit.
const char* const UPLOAD_MODEL = ".vessolin-upload-%%%%%%%%%%%%%%%%";
const int UPLOAD_NAME_ATTEMPTS = 8;
// As many links as the kernel follows in one path.
const int LINK_HOPS = 40;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string shown(const File& location) { return path_rules::printable(location.getPath()); }

// Removes a temporary transfer file when a prepare fails half-way: by its
// name in folder once one is set, else by path.
class TempGuard {
public:
    explicit TempGuard(std::string& path) : path(path) {}
    ~TempGuard() {
        if (released || path.empty()) return;
        if (folder) {
            ::unlinkat(folder->fd, File(path).getName().c_str(), 0);
        } else {
            ::unlink(path.c_str());
        }
    }
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    void inFolder(std::shared_ptr<const Descriptor> value) { folder = std::move(value); }
    void release() { released = true; }

private:
    std::string& path;
    std::shared_ptr<const Descriptor> folder;
    bool released = false;
};

// Status queries that may meet a denied folder: a refusal counts as absent.
bool existsQuietly(const File& file) {
    try {
        return file.exists();
    } catch (...) {
        return false;
    }
}

bool isDirectoryQuietly(const File& file) {
    try {
        return file.isDirectory();
    } catch (...) {
        return false;
    }
}

// Whole-file uploads of these modes write beside the target; range modes
// continue what an earlier transfer wrote, in place.
bool isWholeFileMode(int32_t mode) { return mode != REVISION_MODE_UPDATE_RANGE && mode != REVISION_MODE_REVISION_RANGE; }

// The temporary file of a whole-file upload, open for writing, and the
// target it replaces as its write right was checked (none for a new file).
struct UploadFile {
    std::string path;
    int fd = -1;
    bool replacing = false;
    struct stat target {};
};

// The temporary file of a whole-file upload: made in folder (the target's,
// held open) under the account's identity, with the existing target's
// owner, group and mode (set-id bits dropped, as an in-place write by
// another account would drop them). None when the upload must write in
// place: no file can be made there, the target is no single regular file (a
// link, a folder, a file with other names), the account may not write the
// target, or a sticky folder would refuse the final rename.
UploadFile prepareUploadFile(const Descriptor& folder, const File& target) {
    // The account's own write right on the target, which a rename would not
    // ask for, and what the new file takes over come from one open: a name
    // swapped meanwhile gives no more than a file the account may write.
    // Append mode neither creates nor truncates.
    UploadFile made;
    const int probe =
        openRegularFileAt(folder.fd, target.getName(), O_WRONLY | O_APPEND | O_NONBLOCK, false, 0666, &made.target);
    if (probe < 0 && errno != ENOENT) return UploadFile();
    made.replacing = probe >= 0;
    if (made.replacing) ::close(probe);
    const struct stat& existing = made.target;
    if (made.replacing && existing.st_nlink != 1) return UploadFile();
    struct stat folderStatus {};
    if (::fstat(folder.fd, &folderStatus) != 0) return UploadFile();
    // setfsuid with an invalid id changes nothing and tells the current one.
    const uid_t self = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    if (made.replacing && (folderStatus.st_mode & S_ISVTX) != 0 && self != 0 && existing.st_uid != self &&
        folderStatus.st_uid != self)
        return UploadFile();

    std::string name;
    int fd = -1;
    for (int attempt = 0; attempt < UPLOAD_NAME_ATTEMPTS && fd < 0; ++attempt) {
        name = File(FileTools::getUniquePath(UPLOAD_MODEL)).getName();
        fd = ::openat(folder.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return UploadFile();
    made.path = File::join(target.getParent(), name);
    made.fd = fd;
    if (made.replacing) {
        // The account may not give a file away; the process sets what the
        // target had on the descriptor it made, never by path.
        bool taken;
        {
            const ScopedIdentity account;
            User::revertThreadIdentity();
            taken = ::fchown(fd, existing.st_uid, existing.st_gid) == 0 &&
                    ::fchmod(fd, existing.st_mode & 01777) == 0;
        }
        if (!taken) {
            ZLOG_WARNING << "Upload written in place, ownership not taken: " << path_rules::printable(made.path)
                         << ", " << std::strerror(errno);
            ::close(fd);
            ::unlinkat(folder.fd, name.c_str(), 0);
            return UploadFile();
        }
    }
    return made;
}

// Whether the opened entry is the one the command checked at the location.
bool isPinned(int fd, const TransferLocation& at) {
    struct stat status {};
    if (!at.pinned) return true;
    if (::fstat(fd, &status) == 0 && at.matches(status)) return true;
    ZLOG_WARNING << "Transfer refused, the entry changed since its command: " << path_rules::printable(at.path());
    return false;
}

// The folder an upload writes in, held open; null when it cannot be opened.
std::shared_ptr<const Descriptor> openFolder(const std::string& folder) {
    // O_PATH: a drop folder the account may write but not read is still found.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? nullptr : std::make_shared<const Descriptor>(fd);
}

// Flushes a replaced file's content to disk before it takes the target's
// name; path is relative to folder (AT_FDCWD for none).
void syncFile(int folder, const std::string& path) {
    const ScopedIdentity account;
    User::revertThreadIdentity();
    const int fd = ::openat(folder, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot open transfer file: " + path + ", " + std::strerror(errno));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) throw std::runtime_error("Cannot flush transfer file: " + path + ", " + std::strerror(error));
}

// What names an open descriptor's file for as long as it is open.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path a link leads to, each link on the way followed as an open
// follows it; a missing end (a link to a file still to be made) is kept.
// Empty when it cannot be resolved. found: whether the end exists, and
// end its status then.
std::string linkEnd(std::string path, bool& found, struct stat& end) {
    for (int hop = 0; hop < LINK_HOPS; ++hop) {
        const std::string at = path_rules::resolved(path);
        found = !at.empty() && ::lstat(at.c_str(), &end) == 0;
        if (!found || !S_ISLNK(end.st_mode)) return at;
        std::error_code error;
        const std::filesystem::path next = std::filesystem::read_symlink(at, error);
        if (error) return std::string();
        path = next.is_absolute() ? next.string() : File::join(File(at).getParent(), next.string());
    }
    return std::string();
}

}  // namespace

ResourceStream FileResourceHandler::prepareStream(const std::string& path, std::unique_ptr<std::string> memory,
                                                  int64_t start, bool download, const std::string& rvid,
                                                  const TransferLocation& at, int32_t mode, File& location) {
    if (at.generated) {
        location = File(at.devicePath);
    } else {
        location = at.resolved ? File(at.path()) : mapVirtualPathRescan(path);
    }
    ZLOG_INFO << "Request to prepare stream: " << shown(location) << ", start=" << start
              << ", Thumbnail=" << static_cast<const void*>(memory.get())
              << ", size=" << (memory ? memory->size() : 0) << " bytes, send=" << download;
    std::string tempPath;
    TempGuard removeOnFailure(tempPath);

    if (download) {
        if (!at.generated && startsWith(location.getPath(), local_config::NETWORK_PREFIX)) {
            const std::string before = shown(location);
            mapNetworkPath(location, path);
            ZLOG_INFO << "Resource " << before << " mapped to " << shown(location);
        }
        if (!at.generated && startsWith(location.getPath(), local_config::UPNP_PREFIX)) {
            const std::string before = shown(location);
            tempPath = FileTools::getUniqueName();
            if (!UPNPManager::getInstance()->getContentInterface().transferMedia(location.getPath(), tempPath))
                throw io_exception(MEDIA_FAILED + location.getPath());
            location = File(tempPath);
            ZLOG_INFO << "Resource " << before << " mapped to " << shown(location);
        }
        const bool revision = namesKeptRevision(rvid);
        if (revision) {
            // Only the path's own history is served, and only to an account
            // that may read the file it belongs to.
            RevisionManager* const store = RevisionManager::getInstance();
            const std::string file = store->revisionFile(rvid);
            if (store->getRevisionChild(nullptr, location.getPath(), rvid).getName().empty())
                throw revision_exception(REVISION_NOT_IN_HISTORY + path + ", rvid=" + rvid);
            if (isDirectoryQuietly(location)) throw io_exception(IS_DIRECTORY + location.getPath());
            const int head = openRegularFile(location.getPath(), O_RDONLY, true);
            if (head < 0) throw io_exception(NOT_READABLE + location.getPath());
            const bool checked = isPinned(head, at);
            ::close(head);
            if (!checked) throw io_exception(NOT_OPENED + location.getPath());
            if (smbManager && !smbManager->canRead(path, location.getPath()))
                throw io_exception(NOT_READABLE + location.getPath());
            location = File(file);
            ZLOG_INFO << "Revision " << rvid << " mapped to " << shown(location);
        }
        int fd = -1;
        int openError = 0;
        {
            // Revision files are the process's; everything else the account's.
            const ScopedIdentity account;
            if (revision) User::revertThreadIdentity();
            if (!existsQuietly(location)) throw io_exception(NOT_EXISTING + location.getPath());
            if (isDirectoryQuietly(location)) throw io_exception(IS_DIRECTORY + location.getPath());
            if (!revision && smbManager && !smbManager->canRead(path, location.getPath()))
                throw io_exception(NOT_READABLE + location.getPath());
            if (memory) {
                const uint64_t size = memory->size();
                auto* buffer = new std::istringstream(*memory, std::ios_base::in | std::ios_base::binary);
                removeOnFailure.release();
                return ResourceStream(ResourceStream::STORAGE_MEMORY, tempPath, buffer, size);
            }
            // A link in a share is followed as its listing shows it; the
            // store's and the process's own files are opened as they are.
            fd = openRegularFile(location.getPath(), O_RDONLY, !revision && !at.generated && tempPath.empty());
            openError = errno;
        }
        if (fd < 0) throw io_exception((openError == EINVAL ? NOT_READABLE : NOT_OPENED) + location.getPath());
        if (!revision && !isPinned(fd, at)) {
            ::close(fd);
            throw io_exception(NOT_OPENED + location.getPath());
        }
        auto input = std::make_unique<DescriptorStream>(fd, std::ios_base::in);
        input->clear();
        input->seekg(start, std::ios_base::beg);
        ZLOG_INFO << "Resource streaming initiated for resource: " << static_cast<const void*>(input.get());
        removeOnFailure.release();
        return ResourceStream(ResourceStream::STORAGE_FILE, tempPath, input.release(), 0);
    }

    if (startsWith(location.getPath(), local_config::NETWORK_PREFIX)) mapNetworkPath(location, path);
    if (smbManager && !smbManager->canWrite(path, location.getPath()))
        throw io_exception(NOT_WRITABLE + location.getPath());
    // Checked once, then held: the transfer file is made, renamed and removed
    // relative to it, so a folder swapped after the check redirects nothing.
    const std::shared_ptr<const Descriptor> folder = openFolder(location.getParent());
    if (at.pinned && (!folder || !isPinned(folder->fd, at))) throw io_exception(NOT_OPENED + location.getPath());

    if (folder && uploadFolderChecked) uploadFolderChecked();

    std::string target;
    std::optional<struct stat> replaced;
    int fd = -1;
    if (start == 0 && isWholeFileMode(mode) && folder) {
        const UploadFile made = prepareUploadFile(*folder, location);
        if (made.fd >= 0) {
            tempPath = made.path;
            removeOnFailure.inFolder(folder);
            fd = made.fd;
            target = location.getPath();
            if (made.replacing) replaced = made.target;
        }
    }
    const File opened = tempPath.empty() ? location : File(tempPath);
    const int flags = start == 0 ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR;
    errno = 0;
    // In place the target is written in the folder held open, so a folder
    // swapped after its check redirects nothing; a target that is a link is
    // written as its link leads now, confined to the share again.
    if (fd < 0 && folder) {
        struct stat entry {};
        const std::string name = location.getName();
        if (::fstatat(folder->fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode))
            fd = openRegularFileAt(folder->fd, name, flags, false);
        else
            fd = openThroughLink(path, location, folder->fd, flags);
    }
    // No folder to hold: nothing there is re-confined, so a link is not followed.
    if (fd < 0 && !folder) fd = openRegularFile(opened.getPath(), flags, false);
    if (fd < 0) {
        const int error = errno;
        ZLOG_WARNING << "Open failed file= " << shown(opened)
                     << (error == 0 ? std::string(", reason = bad bit set")
                                    : std::string(", reason = ") + std::strerror(error));
        throw io_exception(NOT_OPENED + location.getPath());
    }
    auto output = std::make_unique<DescriptorStream>(
        fd, start == 0 ? std::ios_base::out : std::ios_base::in | std::ios_base::out);
    output->clear();
    if (start != 0) {
        ZLOG_INFO << "Seeking download position=" << start
                  << " for resource: " << static_cast<const void*>(output.get());
        output->seekp(start, std::ios_base::beg);
        const std::streamoff position = output->tellp();
        ZLOG_INFO << "Reporting download position=" << position
                  << " for resource: " << static_cast<const void*>(output.get());
        if (position < 0) throw io_exception(SEEK_FAILED + location.getPath());
    }
    ZLOG_INFO << "Resource download initiated for resource: " << static_cast<const void*>(output.get());
    removeOnFailure.release();
    if (target.empty()) return ResourceStream(ResourceStream::STORAGE_FILE, std::string(), output.release(), 0);
    ResourceStream stream(ResourceStream::STORAGE_FILE, tempPath, output.release(), folder, target);
    if (replaced) stream.pinTarget(*replaced);
    return stream;
}

std::string FileResourceHandler::confinementRoot(const std::string& virtualPath, const std::string& location) const {
    std::optional<Mapped> mapped;
    try {
        mapped = matchShare(virtualPath);
    } catch (const std::exception&) {
        return std::string();
    }
    if (!mapped) return std::string();
    if (isLocalLocation(mapped->root)) return mapped->root;
    if (!networkManager || !startsWith(mapped->root, local_config::NETWORK_PREFIX)) return std::string();
    // A mounted location is the mount point followed by the path inside the share.
    std::string server;
    std::string share;
    std::string inside;
    try {
        networkManager->parsePath(mapped->file.getPath(), virtualPath, server, share, inside);
    } catch (const std::exception&) {
        return std::string();
    }
    const std::string rest = "/" + inside;
    if (inside.empty() || location.size() <= rest.size() ||
        location.compare(location.size() - rest.size(), rest.size(), rest) != 0)
        return std::string();
    return location.substr(0, location.size() - rest.size());
}

int FileResourceHandler::openThroughLink(const std::string& virtualPath, const File& link, int folder, int flags) {
    const std::string root = confinementRoot(virtualPath, link.getPath());
    // Followed from the folder held, whatever its path names by now.
    bool existed = false;
    struct stat found {};
    const std::string leadsTo = linkEnd(descriptorPath(folder) + "/" + link.getName(), existed, found);
    if (root.empty() || leadsTo.empty()) {
        errno = ENOENT;
        return -1;
    }
    const File file(leadsTo);
    int parent = -1;
    if (!underAccountGroups([&] {
            parent = ::open(file.getParent().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            return parent >= 0;
        }))
        return -1;
    const Descriptor leadsInto(parent);
    // The folder held is checked, whatever its path names by now.
    const std::string held = path_rules::resolved(descriptorPath(parent));
    if (held.empty() || !path_rules::liesWithin(root, held)) {
        ZLOG_WARNING << "Upload refused, its link leads out of the share: " << path_rules::printable(link.getPath())
                     << " -> " << path_rules::printable(leadsTo);
        errno = EACCES;
        return -1;
    }
    // The file the link led to when it was resolved, if there was one, is the
    // one written; truncated only once that is known.
    struct stat status {};
    const int fd = openRegularFileAt(parent, file.getName(), flags & ~O_TRUNC, false, 0666, &status);
    if (fd < 0) return -1;
    int failure = 0;
    if (existed && (status.st_dev != found.st_dev || status.st_ino != found.st_ino))
        failure = ESTALE;
    else if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0)
        failure = errno;
    if (failure == 0) return fd;
    ::close(fd);
    errno = failure;
    return -1;
}

int64_t FileResourceHandler::streamBlock(const ResourceStream& stream, char* buffer, int64_t length, bool read) {
    if (length < 0 || (!buffer && length > 0)) return -1;
    std::ios* const ios = stream.getStream();
    if (!ios) return -1;
    if (stream.getStorage() == ResourceStream::STORAGE_MEMORY) {
        ZLOG_TRACE << "Resource streaming request (" << length << " bytes) for: " << static_cast<const void*>(ios);
        auto* const memory = dynamic_cast<std::istream*>(ios);
        if (!memory || !read) return -1;
        memory->read(buffer, length);
        const int64_t count = memory->gcount();
        memory->clear();
        return count;
    }
    if (stream.getStorage() != ResourceStream::STORAGE_FILE) return -1;
    if (!read) {
        ZLOG_TRACE << "Resource write request (" << length << " bytes) for: " << static_cast<const void*>(ios);
        auto* const output = dynamic_cast<std::ostream*>(ios);
        if (!output) return -1;
        output->write(buffer, length);
        return output->good() ? length : -1;
    }
    ZLOG_TRACE << "Resource file streaming request (" << length << " bytes) for: " << static_cast<const void*>(ios);
    ZLOG_TRACE << "Resource file read: raf=" << static_cast<const void*>(ios)
               << ", storage=" << static_cast<const void*>(buffer) << ", len=" << length;
    auto* const input = dynamic_cast<std::istream*>(ios);
    if (!input) return -1;
    input->read(buffer, length);
    return input->good() ? static_cast<int64_t>(input->gcount()) : -1;
}

void FileResourceHandler::endStream(ResourceStream& stream, bool read, bool completed) {
    const ResourceStream ending = stream;
    stream = ResourceStream();
    std::ios* const ios = ending.getStream();
    ZLOG_INFO << "Resource end streaming request for: " << static_cast<const void*>(ios);
    std::string failure;
    const std::string tempPath = ending.getTempPath();
    if (ending.getStorage() == ResourceStream::STORAGE_MEMORY) {
        delete ios;
    } else if (ending.getStorage() == ResourceStream::STORAGE_FILE && ios) {
        bool closed = true;
        if (auto* const file = dynamic_cast<DescriptorStream*>(ios)) {
            // A short read left the fail bit; only the close's own failure
            // counts. A failed write leaves its bits: the close then fails.
            if (read) file->clear();
            closed = file->close() && !file->fail();
        } else if (auto* const input = dynamic_cast<std::ifstream*>(ios); read && input) {
            input->clear();
            input->close();
            closed = !input->fail();
        } else if (auto* const output = dynamic_cast<std::ofstream*>(ios); !read && output) {
            output->close();
            closed = !output->fail();
        } else {
            closed = false;
        }
        if (!closed) ios->setstate(std::ios_base::failbit);
        delete ios;
        if (!closed) failure = "close failed";
    }
    if (ending.getStorage() == ResourceStream::STORAGE_NONE) return;

    const std::string target = ending.getTargetPath();
    const std::shared_ptr<const Descriptor>& folder = ending.getFolder();
    const std::string tempName = File(tempPath).getName();
    bool replaced = false;
    if (!target.empty() && completed && failure.empty()) {
        try {
            syncFile(folder ? folder->fd : AT_FDCWD, folder ? tempName : tempPath);
            ZLOG_INFO << "Replacing upload target: " << path_rules::printable(target);
            if (folder) {
                const std::string targetName = File(target).getName();
                // The name must still hold the file whose write right and
                // ownership the upload took; another one is not replaced.
                struct stat current {};
                if (ending.isTargetPinned() &&
                    (::fstatat(folder->fd, targetName.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 ||
                     !ending.holdsTarget(current))) {
                    ZLOG_WARNING << "Upload refused, the target changed since its write check: "
                                 << path_rules::printable(target);
                    throw std::runtime_error(NOT_WRITABLE + target);
                }
                if (!underAccountGroups([&] {
                        return ::renameat(folder->fd, tempName.c_str(), folder->fd, targetName.c_str()) == 0;
                    }))
                    throw std::runtime_error(std::string("rename failed: ") + std::strerror(errno));
            } else {
                File(tempPath).rename(target, true);
            }
            replaced = true;
        } catch (const boost::system::error_code& e) {
            failure = "rename failed: " + e.message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!tempPath.empty() && !replaced) {
        ZLOG_INFO << "Removing temporary transfer file: " << path_rules::printable(tempPath);
        try {
            if (!folder) {
                File(tempPath).remove(true);
            } else if (!underAccountGroups([&] {
                           return ::unlinkat(folder->fd, tempName.c_str(), 0) == 0 || errno == ENOENT;
                       })) {
                throw std::runtime_error(std::string("remove failed: ") + std::strerror(errno));
            }
        } catch (const boost::system::error_code& e) {
            if (failure.empty()) failure = "remove failed: " + e.message();
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        }
    }
    if (!failure.empty()) {
        ZLOG_WARNING << CLOSE_FAILED << failure;
        throw std::runtime_error(CLOSE_FAILED + failure);
    }
}

}  // namespace tov_shared
