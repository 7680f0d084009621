// The files of a folder zip, found once by the transfer's own walk: for each,
// the file the compression reads (a link's target already resolved, so the
// open follows none), its name in the archive and the identity the walk
// pinned. The compression reads an entry only while it is still that regular
// file; a link, FIFO, socket or device in its place, or another file, is left
// out of the archive.
//
// The walk maps each zip path once through the resource handler; below a
// local folder it goes entry by entry from the open folder (one lookup per
// entry, never the whole path again). Every entry is confined and pinned in
// the step that opens it: a link is followed only to a place inside the
// folder of its share (or mount), a folder is entered once however many
// links lead to it, and an entry that cannot be read, a link out of the share
// or to itself is left out with a warning. It runs with the calling thread's
// identity (the account's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tov_shared {

class IResourceListener;

struct ZipEntry {
    std::string file;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;

    // A descriptor for reading file, opened without following a link and
    // without blocking, when it is the regular file the walk found; -1
    // otherwise.
    int open() const;
};

// What a walk asks of its transfer between entries.
struct ZipWalkControl {
    // True once the transfer's data connection is closed: the walk stops
    // with spool_exception. Null: never.
    std::function<bool()> stopped;
    // Called at least every keepAliveEvery while the walk runs (the data
    // connection says nothing else meanwhile). Null: none.
    std::function<void()> keepAlive;
    std::chrono::steady_clock::duration keepAliveEvery = std::chrono::seconds(10);
};

// Appends every regular file at or below the virtual path to entries, named
// below base ("/"-separated; "" for a zip path, which is named by its
// description, a network share by its path's last component). Throws what mapping the path throws (a path that does not
// resolve), spool_exception when stopped.
void collectZipEntries(IResourceListener& resources, const std::string& path, std::vector<ZipEntry>& entries,
                       const ZipWalkControl& control = ZipWalkControl());

// collectZipEntries for each path, in order.
std::vector<ZipEntry> resolveZipEntries(IResourceListener& resources, const std::vector<std::string>& paths,
                                        const ZipWalkControl& control = ZipWalkControl());

}  // namespace tov_shared
