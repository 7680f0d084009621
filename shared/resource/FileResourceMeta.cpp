// Meta commands on a tree: counting it and deleting it depth first, with
// the progress record written after every entry; deleting one kept revision
// or the current version of a file.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>
#include <list>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "device/ISMBManager.h"
#include "revision/RevisionManager.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

namespace {

// Exact case only, unlike a download's "HEAD": a wrongly cased id names a
// kept revision (and fails as one) instead of removing the current file.
const char* const HEAD_REVISION = "HEAD";
const char* const ACCESS_DENIED = "Resource cannot be modified, access denied: ";
const char* const ENUM_FAILED = "Error during meta enum: ";
const char* const DELETE_FAILED = "Error during meta delete process: ";
const char* const NO_REVISION_CHILDREN = "Attempt to delete revision head without revision children: ";

// EIO is treated as denied access as well as EACCES, both in counting and in deleting. Any other
// number, EPERM included, does not count as denied here.
bool isAccessDenied(int number) { return number == EACCES || number == EIO; }

// A link's own size: the walk never follows one.
uint64_t linkSize(const std::string& path) {
    struct stat status {};
    // Thrown as a bare error_code, the type the callers catch for a failed status. It is not a
    // std::exception, so a handler for those alone would let it through.
    if (::lstat(path.c_str(), &status) != 0) throw boost::system::error_code(errno, boost::system::system_category());
    return static_cast<uint64_t>(status.st_size);
}

// The entry's status could not be read.
[[noreturn]] void throwStatusFailure(const std::string& local, const boost::system::error_code& error) {
    const std::string text = ENUM_FAILED + local + ", " + error.message();
    if (error.value() == ENOENT) throw file_not_found_exception(text);
    if (isAccessDenied(error.value())) throw file_access_exception(text);
    throw general_file_exception(text);
}

}  // namespace

// O_NOFOLLOW together with O_DIRECTORY makes the open fail if the name has become a link since it
// was looked up. O_PATH needs no read permission on the folder itself, but the descriptor serves
// only to resolve names, not to list them.
int FileResourceHandler::openFolderAt(int parent, const File& folder) {
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (parent < 0) return ::open(folder.getPath().c_str(), flags);
    return ::openat(parent, folder.getName().c_str(), flags);
}

void FileResourceHandler::enumerateMeta(int64_t requestID, IMonitoredRequestTable& table,
                                        const std::string& virtualPath, const std::string& localPath,
                                        bool includeHidden, MetaCounts& counts) {
    // The requested entry has no open parent yet, so it is looked up by its full path; the
    // descriptors come into play from its children on.
    enumerateMetaAt(requestID, table, virtualPath, localPath, -1, includeHidden, counts);
}

// Children are counted before their folder, and the totals are written after each of them. A
// folder with files of 10 and 20 bytes gives three records: 1 file and 10 bytes, 2 files and 30
// bytes, then the same with 1 folder added.
void FileResourceHandler::enumerateMetaAt(int64_t requestID, IMonitoredRequestTable& table,
                                          const std::string& virtualPath, const std::string& localPath,
                                          int parent, bool includeHidden, MetaCounts& counts) {
    const File entry(localPath);
    bool folder = false;
    // One lstat answers for a link, a folder or a file readable as the
    // thread is, by name in the open parent where there is one; anything
    // else takes File's queries with their group retry.
    auto known = [](const struct stat& status) {
        return S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode) || S_ISREG(status.st_mode);
    };
    struct stat status {};
    // The lookup by name is tried first, and the full path answers when it fails or finds another
    // kind of entry. Neither call follows a link, so a link to a folder is counted with its own
    // size. A pipe, socket or device leaves found false and goes to File's queries.
    const bool found =
        (parent >= 0 && ::fstatat(parent, entry.getName().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         known(status)) ||
        (::lstat(localPath.c_str(), &status) == 0 && known(status));
    if (found) {
        folder = S_ISDIR(status.st_mode);
        if (!folder) {
            counts.bytes += static_cast<uint64_t>(status.st_size);
            ++counts.files;
        }
    } else {
        try {
            // The link test comes first, so a link to a folder counts as a file here as well.
            const bool link = entry.isSymlink();
            folder = !link && entry.isDirectory();
            if (!folder) {
                counts.bytes += link ? linkSize(localPath) : entry.size();
                ++counts.files;
            }
        } catch (const boost::system::error_code& error) {
            throwStatusFailure(localPath, error);
        }
    }
    if (folder) {
        try {
            std::vector<std::string> names;
            generateFileList(virtualPath, entry, names, includeHidden, std::nullopt);
            // Its entries are looked up by name in it; -1: by full path.
            const Descriptor opened(openFolderAt(parent, entry));
            for (const std::string& name : names)
                enumerateMetaAt(requestID, table, File::join(virtualPath, name), entry.child(name), opened.fd,
                                includeHidden, counts);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error during enumeration of meta command: " << e.what();
            // Each level wraps the failure of the level below, so the text names the whole chain
            // of folders. It also turns a child's file_not_found_exception or
            // file_access_exception into a general one; the specific types survive only for the
            // entry the walk was started with.
            throw general_file_exception(ENUM_FAILED + localPath + "(" + e.what() + ")");
        }
        ++counts.folders;
    }
    meta_progress::putTotals(table, requestID, counts);
}

// Works from the leaves up, because a folder can go only once it is empty. The first failure ends
// the whole walk: it passes through every level above, and what was deleted until then stays
// deleted.
void FileResourceHandler::deleteMeta(User* user, int64_t requestID, IMonitoredRequestTable& table,
                                     const std::string& virtualPath, const std::string& localPath,
                                     bool includeHidden, MetaCounts& counts, const std::string& rvid) {
    const File entry(localPath);
    try {
        const bool link = entry.isSymlink();
        if (!link && entry.isDirectory()) {
            // Nothing inside a folder the rules keep from the account goes.
            if (smbManager && !smbManager->canWrite(virtualPath, localPath))
                throw file_access_exception(ACCESS_DENIED + localPath);
            std::vector<std::string> names;
            // Names left out by this listing, such as blocked ones, or hidden ones without
            // includeHidden, are not deleted. They remain in the folder, and removing it can then
            // fail with ENOTEMPTY.
            generateFileList(virtualPath, entry, names, includeHidden, std::nullopt);
            for (const std::string& name : names)
                deleteMeta(user, requestID, table, File::join(virtualPath, name), entry.child(name), includeHidden,
                           counts, rvid);
            ++counts.folders;
            ZLOG_INFO << "Deleting folder: " << path_rules::printable(localPath);
            entry.remove(true);
        } else {
            // The size has to be read before the removal, as there is nothing left to ask
            // afterwards.
            const uint64_t size = link ? linkSize(localPath) : entry.size();
            ++counts.files;
            counts.bytes += size;
            ZLOG_INFO << "Deleting file: " << path_rules::printable(localPath);
            if (smbManager && !smbManager->canWrite(virtualPath, localPath))
                throw file_access_exception(ACCESS_DENIED + localPath);
            // A link goes as a link: what it points at stays.
            entry.remove(true);
            // The history is touched only after the file is gone. In the "HEAD" case the restored
            // revision takes the file's place, so removing afterwards would delete what was just
            // restored.
            RevisionManager* const store = RevisionManager::getInstance();
            if (rvid.empty()) store->deleteRevisionChild(user, localPath);
            else if (rvid == HEAD_REVISION) store->restoreRevision(user, localPath);
        }
    } catch (const boost::system::error_code& error) {
        ZLOG_WARNING << "Error during processing of meta delete command against " << path_rules::printable(localPath)
                     << ", error code caught: " << error.value() << ", error message: " << error.message();
        // An exception thrown in this handler is not caught by the ones below it, which belong to
        // the same try. It meets them one level up, in the call for the parent folder.
        const std::string text = DELETE_FAILED + localPath + ", " + error.message();
        if (isAccessDenied(error.value())) throw file_access_exception(text);
        if (error.value() == ENOTEMPTY) throw directory_not_empty_exception(text);
        throw general_file_exception(DELETE_FAILED + localPath);
    } catch (const directory_not_empty_exception&) {
        // Passed on unchanged through every level, so the text keeps naming the folder that was
        // not empty. The two handlers below add their own level's path instead, and denied access
        // keeps its type on the way up.
        throw;
    } catch (const file_access_exception& e) {
        ZLOG_WARNING << "Error during processing of meta delete command: " << e.what();
        throw file_access_exception(DELETE_FAILED + localPath + "(" + e.what() + ")");
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error during processing of meta delete command: " << e.what();
        throw general_file_exception(DELETE_FAILED + localPath + "(" + e.what() + ")");
    }
    // Reached only when the entry was removed, so the record never includes the one that failed,
    // although counts was already raised for it.
    meta_progress::putCurrent(table, requestID, counts);
}

// The value of rvid selects the work. Empty deletes the tree with its history, "HEAD" deletes the
// current version and brings back the newest revision, and anything else removes that one kept
// revision and leaves the current file alone.
void FileResourceHandler::deleteResources(User* user, int64_t requestID, IMonitoredRequestTable& table,
                                          const std::string& path, const std::string& method, bool includeHidden,
                                          const std::string& rvid) {
    ZLOG_INFO << "Delete requested: " << path_rules::printable(path) << ", method=" << method << ", rvid=" << rvid;
    if (namesShareRoot(path)) throw file_access_exception(ACCESS_DENIED + path_rules::printable(path));
    // Mapped even when only a revision is to go, so a path without a valid share is refused before
    // the store is changed.
    File location = mapVirtualPathRescan(path);
    RevisionManager* const store = RevisionManager::getInstance();
    if (!rvid.empty() && rvid != HEAD_REVISION) {
        const std::string head = revisionHead(path);
        const std::string file = store->revisionFile(rvid);
        ZLOG_INFO << "Delete revision " << path_rules::printable(head) << " mapped to " << file;
        if (smbManager && !smbManager->canWrite(path, head)) throw file_access_exception(ACCESS_DENIED + head);
        // Read before the deletion, because the revision's size is needed for the progress record.
        const Revision revision = store->getRevisionChild(user, head, rvid);
        // The store's folder is the process's: the store removes the file
        // together with its reference.
        store->deleteRevisionChild(user, head, file, true);
        MetaCounts counts;
        counts.files = 1;
        counts.bytes = revision.getSize();
        // One revision is the whole job, so totals and current counts are written from the same
        // numbers: 1 file and its size.
        meta_progress::putTotals(table, requestID, counts);
        meta_progress::putCurrent(table, requestID, counts);
        return;
    }
    if (rvid == HEAD_REVISION) {
        const std::list<Revision> revisions = store->getRevisionList(revisionHead(path));
        // A list with a single entry leaves nothing to restore. The check runs before the first
        // removal, so the current file is still there when the request is refused.
        if (revisions.size() < 2) throw revision_exception(NO_REVISION_CHILDREN + path);
    }
    // This turns location into a local path, which the blocked-path check and both walks below
    // need.
    mapNetworkPathForChange(location, path);
    refuseBlockedPath(location.getPath(), path);
    // Two separate counts: the first walk writes the totals, and the second starts from zero and
    // grows towards them. Since the counting comes first, a tree that cannot be read completely is
    // refused with nothing deleted.
    MetaCounts counted;
    enumerateMeta(requestID, table, path, location.getPath(), includeHidden, counted);
    MetaCounts deleted;
    deleteMeta(user, requestID, table, path, location.getPath(), includeHidden, deleted, rvid);
}

std::string FileResourceHandler::revisionHead(const std::string& path) {
    std::string devicePath;
    std::string localPath;
    // The result of resolvePath tells which of the two paths it filled is the one to use.
    return resolvePath(path, devicePath, localPath, PathAccess::Write) ? localPath : devicePath;
}

}  // namespace tov_shared
