// Creating one folder and renaming one entry within its folder.
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "device/ISMBManager.h"
#include "revision/RevisionManager.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

namespace {

const char* const SKIP_METHOD = "skip";
const char* const ACCESS_DENIED = "Resource cannot be modified, access denied: ";
const char* const CREATE_FAILED = "Error while creating directory: ";
const char* const CREATE_DENIED = "Error creating file/folder: ";
const char* const RENAME_FAILED = "Error while renaming file/folder: ";
const char* const RENAME_REFUSED = "Error renaming file/folder: ";

// EIO is reported to the caller as a refusal, just as EACCES is.
bool isAccessDenied(int number) { return number == EACCES || number == EIO; }

void refuseIllegalName(const std::string& name) {
    if (!path_rules::isLegalName(name))
        throw invalid_argument_exception(FileResourceHandler::ILLEGAL_NAME_TEXT + path_rules::printable(name));
}

// Two names of one file: a case-only rename on a case-insensitive mount.
bool sameEntry(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // lstat looks at a link itself, not its target. Inode numbers are unique only within one file
    // system, hence the device too; an entry that cannot be read counts as different.
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Renames without ever replacing an entry that stands at the target; the
// file system's error code when it fails.
void renameKeepingTarget(const File& from, const File& to) {
    try {
        from.renameNoReplace(to.getPath(), true);
    } catch (const boost::system::error_code& error) {
        // Renaming Report to report on a case-insensitive mount can fail with EEXIST, because the
        // new name already finds the old entry. Both names then give one device and inode, and the
        // plain rename goes ahead; for a different entry the error goes on to the caller.
        if (error.value() != EEXIST || !sameEntry(from.getPath(), to.getPath())) throw;
        from.rename(to.getPath(), true);
    }
}

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    // The separator is added once text is non-empty: the paths a and b give "a, b", an empty list
    // gives "none".
    for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path_rules::printable(path);
    return text.empty() ? "none" : text;
}

// The entry was renamed: its history follows it, with a second try. A
// history that still stays behind is logged, and the rename stands.
void moveHistory(User* user, const std::string& from, const std::string& to) {
    RevisionManager* const store = RevisionManager::getInstance();
    std::string failure;
    // Leaves on the first success; two failures give two warnings and then the summary below the
    // loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            store->renameRevision(user, from, to);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (const boost::system::error_code& e) {
            // Boost's error_code is not derived from std::exception, so it needs a handler of its
            // own.
            failure = e.message();
        }
        ZLOG_WARNING << "Revision history of " << path_rules::printable(from) << " not moved: " << failure;
    }
    ZLOG_WARNING << "Renamed " << path_rules::printable(from) << " to " << path_rules::printable(to)
                 << "; revision history left behind for: " << joined(store->historyPaths(from));
}

}  // namespace

// Maps the virtual parent and name to a local path, checks it, creates the folder and returns its
// info. With the method skip, in any letter case, the info of a folder that exists already is
// returned instead of an error.
LightResourceInfo FileResourceHandler::addDirectory(std::string path, std::string name, std::string method) {
    refuseIllegalName(name);
    File location = mapVirtualPathRescan(path + "/" + name);
    mapNetworkPathForChange(location, path);
    // Read after the network mapping, so that the block check, the write test and the messages all
    // use the path location ends up with.
    const std::string local = location.getPath();
    refuseBlockedPath(local, path + "/" + name);
    try {
        // A file of that name does not qualify and goes on to the creation below. The write test
        // comes later, since a skipped folder is not changed.
        if (boost::algorithm::iequals(method, SKIP_METHOD) && location.exists() && location.isDirectory()) {
            ZLOG_INFO << "Directory already exists (skipping): " << path_rules::printable(local);
            return getInfo(location, false, false);
        }
    } catch (const boost::system::error_code& error) {
        // The status of the entry cannot be read: creating it fails the same way.
        ZLOG_DEBUG1 << "No status of " << path_rules::printable(local) << ": " << error.message();
    }
    ZLOG_INFO << "Adding directory: " << path_rules::printable(local);
    // Thrown outside the try blocks, so it reaches the caller unchanged; without an smbManager
    // there is no test.
    if (smbManager && !smbManager->canWrite(path, local)) throw io_exception(ACCESS_DENIED + local);
    try {
        // Passed on by the first handler below, so the caller can tell an existing folder from a
        // failed creation.
        if (location.exists() && location.isDirectory()) throw folder_already_exist_exception(CREATE_FAILED + local);
        // A false return carries no error code; the throw keeps the method from returning info for
        // a folder it did not make.
        if (!location.createDirectory(true)) throw illegal_state_exception("nothing was created");
    } catch (const folder_already_exist_exception&) {
        throw;
    } catch (const boost::system::error_code& error) {
        ZLOG_WARNING << "Error creating directory: " << path_rules::printable(local)
                     << ", error code caught: " << error.value() << ", error message: " << error.message();
        if (isAccessDenied(error.value())) throw file_access_exception(CREATE_DENIED + local + ", " + error.message());
        throw general_file_exception(CREATE_FAILED + local);
    } catch (const std::exception&) {
        ZLOG_WARNING << "Error creating directory: " << path_rules::printable(local);
        throw general_file_exception(CREATE_FAILED + local);
    }
    return getInfo(location, false, false);
}

// Names, blocks and write rules are all checked before the entry is renamed, and the history moves
// last, once the rename has held. A different entry already at the new name is reported, not
// replaced.
LightResourceInfo FileResourceHandler::renameResource(User* user, const std::string& pathParent,
                                                      const std::string& name, const std::string& newName) {
    ZLOG_INFO << "Rename in: " << path_rules::printable(pathParent);
    refuseIllegalName(name);
    refuseIllegalName(newName);
    const std::string oldVirtual = pathParent + "/" + name;
    if (namesShareRoot(oldVirtual)) throw file_access_exception(ACCESS_DENIED + path_rules::printable(oldVirtual));
    File from = mapVirtualPathRescan(oldVirtual);
    File to = mapVirtualPathRescan(pathParent + "/" + newName);
    ZLOG_INFO << "Renaming: " << path_rules::printable(from.getPath()) << " to "
              << path_rules::printable(to.getPath());
    mapNetworkPathForChange(from, pathParent);
    mapNetworkPathForChange(to, pathParent);
    // Both paths are kept as text because the error messages and the history still need them after
    // the rename.
    const std::string oldLocal = from.getPath();
    const std::string newLocal = to.getPath();
    // A blocked entry renamed would come out from under its block.
    refuseBlockedPath(oldLocal, oldVirtual);
    refuseBlockedPath(newLocal, pathParent + "/" + newName);
    try {
        if (smbManager && !smbManager->canWrite(oldVirtual, oldLocal))
            throw file_access_exception(ACCESS_DENIED + oldLocal);
        // The new name is made in the folder: the rules must let the account write there.
        if (smbManager && !smbManager->canWrite(pathParent, to.getParent()))
            throw file_access_exception(ACCESS_DENIED + to.getParent());
        renameKeepingTarget(from, to);
    } catch (const boost::system::error_code& error) {
        ZLOG_WARNING << "Error renaming: " << path_rules::printable(oldLocal) << ", error code caught: "
                     << error.value() << ", error message: " << error.message();
        // Exceptions thrown in this handler are not caught by the ones beside it, so these texts
        // reach the caller as written. A refusal from the two write tests goes to the
        // file_access_exception handler instead, which logs its detail and throws a shorter text.
        if (isAccessDenied(error.value()))
            throw file_access_exception(RENAME_REFUSED + oldLocal + ", " + error.message());
        if (error.value() == EEXIST)
            throw file_already_exist_exception(RENAME_REFUSED + oldLocal + ", an entry of that name exists: " +
                                               newLocal);
        throw general_file_exception(RENAME_FAILED + oldLocal);
    } catch (const file_access_exception& e) {
        ZLOG_WARNING << "Error renaming: " << path_rules::printable(oldLocal) << ", " << e.what();
        throw file_access_exception(RENAME_REFUSED + oldLocal);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error renaming: " << path_rules::printable(oldLocal) << ", " << e.what();
        throw general_file_exception(RENAME_REFUSED + oldLocal);
    }
    // Outside the try block, so trouble with the history is not reported as a failed rename.
    moveHistory(user, oldLocal, newLocal);
    return getInfo(to, false, false);
}

}  // namespace tov_shared
