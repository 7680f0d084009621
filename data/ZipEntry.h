// The files of a folder zip, listed once by the command that ordered the
// download: for each, the file the spooler reads (its links already
// resolved, so the open follows none), its name in the archive and the
// identity the command found there. The spooler reads an entry only while it
// is still that regular file; a link, FIFO, socket or device in its place,
// or another file, is left out of the archive.
#pragma once

#include <sys/types.h>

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
    // without blocking, when it is the regular file the command found; -1
    // otherwise.
    int open() const;
};

// Walks paths as the calling thread's account and pins every regular file
// found at or below them; folders add their files, anything else nothing.
// Throws what the walk throws (a path that does not resolve).
std::vector<ZipEntry> resolveZipEntries(IResourceListener& resources, const std::vector<std::string>& paths);

}  // namespace tov_shared
