// COPY_RESOURCE and MOVE_RESOURCE: one entry and everything below it copied
// depth first into a destination folder, a move removing each source entry
// once its copy exists.
//
// Everything is read, written and removed with the account's identity, on
// local and mounted shares alike: a share is mounted with the account's ids.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "common/RegularFile.h"
#include "common/User.h"
#include "common/local_config.h"
#include "common/ZLog.h"
#include "device/ISMBManager.h"
#include "revision/RevisionManager.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

// The request's conflict method, as its name compares without regard to case.
enum class ConflictMethod { NewName, Fail, Overwrite, Other };

// What one copy request settles once, and the folders an entry lies in: an
// entry is looked up by its name in its already-open folder, as cp does,
// rather than by resolving its whole path again for every call.
struct CopyWalk {
    // The thread lacks the account's identity and takes it for the source.
    // Every switch gives the identity back, so one look serves the request.
    bool switchIdentity = false;
    // The permission bits the process's umask strips; unknown: assume some.
    std::optional<mode_t> umask;
    // The receiving folder hands new files a default ACL instead of the umask.
    bool targetInheritsAcl = true;
    // The folders holding the source and the target entry (paths only, no
    // read access needed); -1: the entry's full path is used instead.
    int sourceFolder = -1;
    int targetFolder = -1;
    // The method named once per request rather than compared per entry.
    ConflictMethod conflict = ConflictMethod::Other;

    // A file created with mode already has exactly these bits.
    bool createsExactly(mode_t mode) const { return umask && (mode & *umask) == 0 && !targetInheritsAcl; }
};

namespace {

const char* const COPY_FAILED = "Error during meta copy process: ";
const char* const COPY_ERROR = "Error during processing of meta copy command: ";
const char* const CANNOT_MODIFY = "Resource cannot be modified, access denied: ";
const char* const INTO_ITSELF = "Unable to copy a folder into itself: ";
const char* const MOVE_DENIED = "Access denied: ";

boost::system::error_code lastError() { return boost::system::error_code(errno, boost::system::system_category()); }

[[noreturn]] void throwCopyError(const char* what, const File& from, const File& to, int number) {
    throw boost::filesystem::filesystem_error(
        what, from.getPath(), to.getPath(), boost::system::error_code(number, boost::system::system_category()));
}

// lstat: the entry itself, a link not followed. False when nothing is there.
bool entryStatus(const std::string& path, struct stat& status) { return ::lstat(path.c_str(), &status) == 0; }

bool entryExists(const std::string& path) {
    struct stat status {};
    return entryStatus(path, status);
}

// The entry at folder (its name) or, without one, at its full path.
bool entryStatusAt(int folder, const File& entry, struct stat& status) {
    if (folder < 0) return entryStatus(entry.getPath(), status);
    return ::fstatat(folder, entry.getName().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The source's content for reading, looked up by name in its open folder
// (by full path without one). It stays non-blocking, which a regular file's
// reads ignore; a file system that answers EAGAIN has it made blocking then.
int openSourceAt(int folder, const File& entry, struct stat& status) {
    const int flags = O_RDONLY | O_NONBLOCK;
    if (folder < 0) return openRegularFile(entry.getPath(), flags, false, 0666, &status);
    return openRegularFileAt(folder, entry.getName(), flags, false, 0666, &status);
}

// The process's umask as the kernel reports it; reading it with umask()
// would change it for a moment under every other thread.
std::optional<mode_t> processUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return std::nullopt;
    std::optional<mode_t> mask;
    char line[256];
    unsigned value = 0;
    while (!mask && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value);
    std::fclose(status);
    return mask;
}

// Whether files made in folder get their bits from a default ACL. Only a
// clear "none" counts as none.
bool inheritsAcl(const std::string& folder) {
    if (::lgetxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isMethod(const std::string& method, const char* name) { return boost::algorithm::iequals(method, name); }

ConflictMethod conflictMethod(const std::string& method) {
    if (isMethod(method, "newname")) return ConflictMethod::NewName;
    if (isMethod(method, "fail")) return ConflictMethod::Fail;
    if (isMethod(method, "overwrite") || isMethod(method, "replace")) return ConflictMethod::Overwrite;
    return ConflictMethod::Other;
}

// The virtual path of a child; one separator whatever the folder ends with.
std::string virtualChild(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Whether the thread must take the account's identity for the source. A
// thread that has it already is left alone: switching costs a change of
// credentials per call, and a walk makes several per entry.
bool needsSwitch(User* user) {
    return user && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user->getUid();
}

// The account's identity for the source while it lives, given back after,
// when needsSwitch said so.
class SourceIdentity {
public:
    SourceIdentity(User* user, bool needed) {
        if (user && needed) {
            previous.emplace();
            user->impersonateChecked();
        }
    }

private:
    std::optional<ScopedIdentity> previous;
};

// Copies the content of one regular file: the source opened as the
// account (or already open in opened, its status in status), the target
// created (or, with overwrite, truncated) under the thread's identity. Links
// are never followed at either end; a FIFO, socket or device is refused
// before it could block. A target this call created is removed again when
// the copy fails half-way.
void copyContent(User* user, const File& from, const File& to, bool overwrite, const CopyWalk& walk,
                 Descriptor& opened, struct stat status) {
    if (opened.fd < 0) {
        int error = 0;
        {
            SourceIdentity source(user, walk.switchIdentity);
            opened.fd = openSourceAt(walk.sourceFolder, from, status);
            error = errno;
        }
        if (opened.fd < 0 && error == EINVAL) throwCopyError("The source is not a regular file", from, to, EINVAL);
        if (opened.fd < 0) throwCopyError("Unable to open the source", from, to, error);
    }
    const Descriptor input(opened.release());

    // Without overwrite O_EXCL refuses whatever is there, the source included.
    struct stat existing {};
    if (overwrite && entryStatusAt(walk.targetFolder, to, existing) && sameEntry(existing, status))
        throwCopyError("The target is the source itself", from, to, EEXIST);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    // The source's permission bits; set-id and sticky bits are not carried.
    const mode_t mode = status.st_mode & 0777;
    Descriptor output(walk.targetFolder < 0 ? ::open(to.getPath().c_str(), flags, mode)
                                            : ::openat(walk.targetFolder, to.getName().c_str(), flags, mode));
    if (output.fd < 0) throwCopyError("Unable to create the target", from, to, errno);
    const bool created = !overwrite || existing.st_ino == 0;

    int failure = 0;
    bool ranged = true;
    constexpr size_t BUFFER_SIZE = 128 * 1024;
    constexpr size_t RANGE = 1 << 30;
    std::unique_ptr<char[]> buffer;  // only where the kernel cannot copy the range
    uint64_t copied = 0;
    while (failure == 0) {
        ssize_t moved = -1;
        if (ranged) {
            moved = ::copy_file_range(input.fd, nullptr, output.fd, nullptr, RANGE, 0);
            if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                              errno == EBADF)) {
                ranged = false;
                continue;
            }
            // Stopped short of the range exactly where the file's size ends:
            // the end was met there, and asking again would only say so. A
            // size that is not the length (0, a page) does not match, and the
            // file is read to its end as before.
            if (moved > 0) {
                copied += static_cast<uint64_t>(moved);
                if (static_cast<size_t>(moved) < RANGE && copied == static_cast<uint64_t>(status.st_size)) break;
                continue;
            }
        } else {
            if (!buffer) buffer.reset(new char[BUFFER_SIZE]);
            moved = ::read(input.fd, buffer.get(), BUFFER_SIZE);
            for (ssize_t written = 0; moved > 0 && written < moved;) {
                const ssize_t step = ::write(output.fd, buffer.get() + written, static_cast<size_t>(moved - written));
                if (step < 0) {
                    if (errno == EINTR) continue;
                    failure = errno;
                    break;
                }
                written += step;
            }
        }
        if (moved == 0) break;
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && (::fcntl(input.fd, F_GETFL) & O_NONBLOCK) != 0 &&
                ::fcntl(input.fd, F_SETFL, O_RDONLY) == 0)
                continue;
            failure = errno;
        }
    }
    // A file this call made already has the bits unless the umask or an
    // inherited ACL took some; a file that was there keeps its own until set.
    const bool exact = created && walk.createsExactly(mode);
    if (failure == 0 && !exact && ::fchmod(output.fd, mode) != 0 && errno != EPERM) failure = errno;
    const int fd = output.release();
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        if (created && walk.targetFolder < 0) ::unlink(to.getPath().c_str());
        if (created && walk.targetFolder >= 0) ::unlinkat(walk.targetFolder, to.getName().c_str(), 0);
        throwCopyError("Unable to copy the content", from, to, failure);
    }
}

// The first "Copy N of <name>" free in the target's folder.
File firstFreeCopyName(const File& target) {
    const std::string parent = target.getParent();
    for (uint64_t n = 1;; ++n) {
        const File candidate(File::join(parent, FileResourceHandler::copyNameFor(target.getName(), n)));
        if (!entryExists(candidate.getPath())) return candidate;
    }
}

}  // namespace

std::string FileResourceHandler::copyNameFor(const std::string& name, uint64_t n) {
    return "Copy " + std::to_string(n) + " of " + name;
}

void FileResourceHandler::copyResources(User* user, int64_t requestID, IMonitoredRequestTable& table,
                                        const std::string& pathSrc, const std::string& pathDst,
                                        const std::string& method, bool includeHidden, bool copy) {
    // A move removes its source: a share's own folder stays, as a delete
    // leaves it.
    if (!copy && namesShareRoot(pathSrc)) throw file_access_exception(MOVE_DENIED + path_rules::printable(pathSrc));
    // The named source passes the checks of any read (blocked paths, the
    // Samba rules); the walk below filters its children the same way.
    std::string sourceLocation;
    std::string sourceMount;
    const bool sourceInMount = resolvePath(pathSrc, sourceLocation, sourceMount, PathAccess::Read);
    if (sourceLocation.empty()) mapVirtualPathRescan(pathSrc);  // the virtual root: throws
    const File source(sourceInMount ? sourceMount : sourceLocation);
    if (!sourceInMount && boost::algorithm::starts_with(sourceLocation, local_config::NETWORK_PREFIX))
        throw notMounted(pathSrc);
    File destination = mapVirtualPathRescan(pathDst);
    if (!mapNetworkPath(destination, pathDst) &&
        boost::algorithm::starts_with(destination.getPath(), local_config::NETWORK_PREFIX))
        throw notMounted(pathDst);

    // A folder copied into itself would keep finding the folders it has just
    // made; it is refused before anything is counted.
    CopyWalk walk;
    walk.conflict = conflictMethod(method);
    walk.switchIdentity = needsSwitch(user);
    walk.umask = processUmask();
    walk.targetInheritsAcl = inheritsAcl(destination.getPath());
    bool inside = false;
    {
        SourceIdentity identity(user, walk.switchIdentity);
        inside = path_rules::liesWithin(source.getPath(), destination.getPath());
    }
    if (inside) throw general_file_exception(INTO_ITSELF + path_rules::printable(pathDst));

    MetaCounts totals;
    {
        SourceIdentity identity(user, walk.switchIdentity);
        enumerateMeta(requestID, table, pathSrc, source.getPath(), includeHidden, totals);
    }
    const File target(File::join(destination.getPath(), source.getName()));
    MetaCounts counts;
    handleMetaCopy(user, requestID, table, pathSrc, source, pathDst, target, method, includeHidden, copy, counts, 0,
                   walk);
}

void FileResourceHandler::handleMetaCopy(User* user, int64_t requestID, IMonitoredRequestTable& table,
                                         const std::string& virtualPath, const File& source,
                                         const std::string& destinationFolder, File target, const std::string& method,
                                         bool includeHidden, bool copy, MetaCounts& counts, int32_t level,
                                         const CopyWalk& walk) {
    const std::string S = source.getPath();
    try {
        ZLOG_TRACE << "FileResourceHandler::handleMetaCopy(): file: " << S << ", dest: " << target
                   << ", vpath: " << virtualPath << ", dvpath: " << destinationFolder << ", method: " << method
                   << ", copy: " << (copy ? 1 : 0) << ", recursiveLevel: " << level;
        // The final record's: only the named entry writes one.
        const std::string intendedPath = level == 0 ? virtualChild(destinationFolder, target.getName()) : std::string();
        const ConflictMethod conflict = walk.conflict;

        // An entry in an open folder is opened as the regular file it
        // mostly is, its status read from the descriptor: one lookup less.
        // Anything else (a folder, a link, a failure) is looked at as it
        // stands and goes the way it always has.
        struct stat status {};
        Descriptor opened(-1);
        {
            SourceIdentity identity(user, walk.switchIdentity);
            if (walk.sourceFolder >= 0) opened.fd = openSourceAt(walk.sourceFolder, source, status);
            if (opened.fd < 0 && !entryStatusAt(walk.sourceFolder, source, status)) throw lastError();
        }
        auto mayWrite = [this](const std::string& virtualName, const File& local) {
            if (smbManager && !smbManager->canWrite(virtualName, local.getPath()))
                throw io_exception(CANNOT_MODIFY + local.getPath());
        };
        // After the write test of the source, whose order each kind keeps.
        auto removeSource = [&](const char* what) {
            ZLOG_INFO << what << S;
            SourceIdentity identity(user, walk.switchIdentity);
            source.remove(true);
        };

        if (S_ISLNK(status.st_mode)) {
            // A link is copied as the link it is, never as what it points to;
            // it counts as the enumeration counts it, a file of its own size.
            counts.files += 1;
            counts.bytes += static_cast<uint64_t>(status.st_size);
            ZLOG_INFO << "Copying link: " << S << " to " << target;
            mayWrite(destinationFolder, target);
            std::vector<char> text(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
            ssize_t length = -1;
            {
                SourceIdentity identity(user, walk.switchIdentity);
                length = ::readlink(S.c_str(), text.data(), text.size());
            }
            if (length < 0 || static_cast<size_t>(length) >= text.size()) throw lastError();
            const std::string pointsTo(text.data(), static_cast<size_t>(length));
            if (conflict == ConflictMethod::NewName && entryExists(target.getPath())) target = firstFreeCopyName(target);
            struct stat existing {};
            if (conflict == ConflictMethod::Overwrite &&
                entryStatus(target.getPath(), existing) && !S_ISDIR(existing.st_mode)) {
                if (sameEntry(existing, status)) throwCopyError("The target is the source itself", source, target, EEXIST);
                target.remove(true);
            }
            bool copied = true;
            if (::symlink(pointsTo.c_str(), target.getPath().c_str()) != 0) {
                const int number = errno;
                if (number != EPERM && number != EOPNOTSUPP && number != ENOSYS)
                    throwCopyError("Unable to create the link", source, target, number);
                ZLOG_WARNING << "Link skipped, the destination cannot hold links: " << target;
                copied = false;
            }
            if (!copy && copied) {
                mayWrite(virtualPath, source);
                removeSource("Removing link: ");
            }
        } else if (S_ISDIR(status.st_mode)) {
            counts.folders += 1;
            ZLOG_INFO << "Creating folder: " << target;
            struct stat existing {};
            if (entryStatus(target.getPath(), existing) && S_ISDIR(existing.st_mode)) {
                ZLOG_TRACE << "FileResourceHandler::handleMetaCopy(): dest: " << target
                           << " already exists, and it's a directory";
                if (conflict == ConflictMethod::NewName) {
                    ZLOG_TRACE << "FileResourceHandler::handleMetaCopy(): trying to generate a new directory name...";
                    const File renamed = firstFreeCopyName(target);
                    mayWrite(destinationFolder, renamed);
                    renamed.createDirectory(true);
                    ZLOG_INFO << "Original target folder: " << target << " already exists, renamed it to : " << renamed;
                    target = renamed;
                } else if (conflict == ConflictMethod::Fail || sameEntry(existing, status)) {
                    // Merging a folder into itself would let a move remove
                    // the only copy of its files.
                    ZLOG_WARNING << COPY_ERROR << "Folder exists (" << target << ")";
                    throw folder_already_exist_exception("Folder exists: " + target.getPath());
                } else {
                    ZLOG_INFO << "Folder already exists (skipping): " << target;
                }
            } else {
                mayWrite(destinationFolder, target);
                target.createDirectory(true);
            }

            std::vector<std::string> names;
            CopyWalk inner = walk;
            {
                SourceIdentity identity(user, walk.switchIdentity);
                generateFileList(virtualPath, source, names, includeHidden, std::nullopt);
                inner.sourceFolder = openFolderAt(walk.sourceFolder, source);
            }
            const Descriptor sourceFolder(inner.sourceFolder);
            const Descriptor targetFolder(inner.targetFolder = openFolderAt(walk.targetFolder, target));
            inner.targetInheritsAcl = inheritsAcl(target.getPath());
            const std::string receiving = virtualChild(destinationFolder, target.getName());
            for (const std::string& name : names) {
                handleMetaCopy(user, requestID, table, virtualChild(virtualPath, name), File(source.child(name)),
                               receiving, File(target.child(name)), method, includeHidden, copy, counts, level + 1,
                               inner);
            }
            if (!copy) {
                mayWrite(virtualPath, source);
                removeSource("Removing folder: ");
            }
        } else {
            counts.files += 1;
            counts.bytes += static_cast<uint64_t>(status.st_size);
            ZLOG_INFO << "Copying file: " << S << " to " << target;
            mayWrite(destinationFolder, target);
            const bool overwrite = conflict == ConflictMethod::Overwrite;
            if (conflict == ConflictMethod::NewName) {
                ZLOG_TRACE << "FileResourceHandler::handleMetaCopy(): method = " << method;
                if (entryExists(target.getPath())) {
                    ZLOG_TRACE << "FileResourceHandler::handleMetaCopy(): dest: " << target
                               << " already exists, and it's a file, trying to generate a new file name...";
                    target = firstFreeCopyName(target);
                    ZLOG_TRACE << "FileResourceHandler::handleMetaCopy(): new file name generated: " << target;
                    ZLOG_INFO << "Copying file: " << S << " to " << target;
                }
            }
            copyContent(user, source, target, overwrite, walk, opened, status);
            if (!copy) {
                mayWrite(virtualPath, source);
                RevisionManager::getInstance()->moveRevision(user, S, target.getPath());
                removeSource("Removing file: ");
            }
        }

        if (level > 0) {
            meta_progress::putCurrent(table, requestID, counts);
            return;
        }
        const std::string resultPath = virtualChild(destinationFolder, target.getName());
        const LightResourceInfo info = getVirtualInfo(resultPath, false, false);
        GetMonitoredResponse current(requestID);
        table.get(current);
        GetMonitoredResponse::Counts record = current.getCounts();
        record.currentFileCount = static_cast<int64_t>(counts.files);
        record.currentFolderCount = static_cast<int64_t>(counts.folders);
        record.currentByteCount = static_cast<int64_t>(counts.bytes);
        table.put(GetMonitoredResponse(requestID, record, current.isComplete(),
                                       GetMonitoredResponse::Paths{virtualPath, intendedPath, resultPath}, method,
                                       info));
    } catch (const boost::filesystem::filesystem_error& e) {
        const int number = e.code().value();
        ZLOG_WARNING << "boost::filesystem::filesystem_error caught during processing of meta copy command, error code = "
                     << number << ", error message = " << e.code().message();
        if (number == EEXIST) {
            ZLOG_WARNING << COPY_ERROR << "file " << target << " already exists";
            throw file_already_exist_exception(COPY_FAILED + S + "(" + e.what() + ")");
        }
        if (number == EACCES || number == EIO) {
            ZLOG_WARNING << COPY_ERROR << target << " access denied";
            throw file_access_exception(COPY_FAILED + S + "(" + e.what() + ")");
        }
        ZLOG_WARNING << COPY_ERROR << e.what();
        throw general_file_exception(COPY_FAILED + S + "(" + e.what() + ")");
    } catch (const boost::system::error_code& code) {
        const int number = code.value();
        const std::string message = code.message();
        ZLOG_WARNING << "Error during processing of meta copy command against " << S
                     << ", error code caught: " << number << ", error message: " << message;
        if (number == EACCES || number == EIO) throw file_access_exception(COPY_FAILED + S + ", " + message);
        if (number == ENOTEMPTY) throw directory_not_empty_exception(COPY_FAILED + S + ", " + message);
        throw general_file_exception(COPY_FAILED + S);
    } catch (const io_exception& e) {
        ZLOG_WARNING << COPY_ERROR << e.what();
        throw io_exception(COPY_FAILED + S + "(" + e.what() + ")");
    } catch (const folder_already_exist_exception& e) {
        ZLOG_WARNING << COPY_ERROR << e.what();
        throw folder_already_exist_exception(COPY_FAILED + S + "(" + e.what() + ")");
    } catch (const file_access_exception&) {
        throw;
    } catch (const directory_not_empty_exception&) {
        throw;
    } catch (const std::exception& e) {
        ZLOG_WARNING << COPY_ERROR << e.what();
        throw general_file_exception(COPY_FAILED + S + "(" + e.what() + ")");
    }
}

}  // namespace tov_shared
