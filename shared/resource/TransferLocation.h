// Where a transfer's virtual path leads, resolved once by the command that
// ordered the transfer: the location the spooler opens, the key the revision
// store files the upload's history under (keeping, finalising and rolling
// back meet one entry), and the identity of the entry the command checked
// there. The spooler opens nothing else: an entry found at the location with
// another identity (a folder renamed, or swapped for a link, after the
// command) is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "shared/resource/IResourceListener.h"
#include "shared/resource/RevisionKey.h"

namespace tov_shared {

struct TransferLocation {
    // What resolvePath gave; localPath is a mounted share's local path.
    std::string devicePath;
    std::string localPath;
    bool mounted = false;
    bool resolved = false;
    // A file the agent made for the transfer (a report, a zip, a view-only
    // rendering), at devicePath: opened as it is, without the account's checks.
    bool generated = false;
    // st_dev and st_ino of what the command found: the file of a download,
    // the folder of an upload. Nothing is pinned where nothing was found.
    bool pinned = false;
    dev_t device = 0;
    ino_t inode = 0;

    const std::string& path() const { return revisionKey(mounted, devicePath, localPath); }
    // Whether an entry's status is the pinned one (always, when none is pinned).
    bool matches(const struct stat& status) const {
        return !pinned || (status.st_dev == device && status.st_ino == inode);
    }
    // Pins the entry at entry (followed as an open follows it), when there is one.
    void pin(const std::string& entry);

    // From what a resolvePath call gave.
    static TransferLocation of(bool mounted, const std::string& devicePath, const std::string& localPath);
    // Resolves path; throws what resolvePath throws.
    static TransferLocation resolve(IResourceListener& resources, const std::string& path, PathAccess access);
    static TransferLocation generatedFile(const std::string& path);
};

}  // namespace tov_shared
