// Folder downloads: the files found at the zip paths by the transfer's own
// walk (as the account, stopped when the data connection closes), packed by
// the compression queue into an archive in a private folder.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "data/DataSpooler.h"
#include "data/IDataListener.h"
#include "data/ZipEntry.h"
#include "thumbs/PrivateFolder.h"

namespace tov_shared {

int DataSpooler::compressToZip(std::string& zipPath) {
    int fd = -1;
    {
        // Only the archive is the process's: no account can reach or
        // replace it in its 0700 folder.
        ScopedIdentity restore;
        User::revertThreadIdentity();
        zipFolder = std::make_unique<PrivateFolder>("vessolin-zip-");
        zipPath = zipFolder->file(File(FileTools::getUniquePath("%%%%-%%%%-%%%%-%%%%.zip")).getName());
        fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw io_exception("Zip archive not created: " + zipPath);
    }
    const Descriptor archive(fd);
    ZLOG_INFO << "Redirecting zip request to " << zipPath;
    ZipWalkControl control;
    control.stopped = [this] { return isClosed(); };
    // Nothing else goes out while the walk runs. A keep-alive that cannot
    // be written ends the walk: the service is gone.
    control.keepAlive = [this] {
        const std::lock_guard<std::mutex> guard(wireLock);
        sendFrame(DataConnectHeader());
        if (!closed) listener->refreshMonitor(0);
    };
    control.keepAliveEvery = std::chrono::milliseconds(CompressSpooledData::KEEP_ALIVE_MILLIS);
    const std::vector<ZipEntry> entries = resolveZipEntries(*resources(), request.zipPaths, control);
    std::vector<std::string> files;
    std::vector<std::string> entryNames;
    for (const ZipEntry& entry : entries) {
        files.push_back(entry.file);
        entryNames.push_back(entry.name);
    }
    prependFile = zipPath;
    return CompressSpooledData::compress(archive.fd, files, entryNames, this,
                                         [&entries](size_t i) { return entries[i].open(); });
}

}  // namespace tov_shared
