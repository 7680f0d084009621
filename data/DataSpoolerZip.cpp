// Folder downloads: the files the command found at the zip paths (walked
// here, as the account, for a request no command resolved), packed by the
// compression queue into an archive in a private folder.
#include <fcntl.h>
#include <unistd.h>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "data/DataSpooler.h"
#include "data/ZipEntry.h"
#include "shared/resource/IResourceListener.h"
#include "thumbs/PrivateFolder.h"

namespace tov_shared {

namespace {

std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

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
    const FileDescriptor archive(fd);
    ZLOG_INFO << "Redirecting zip request to " << zipPath;
    if (!request.zipEntries)
        request.zipEntries = std::make_shared<const std::vector<ZipEntry>>(resolveZipEntries(*resources(), request.zipPaths));
    const std::vector<ZipEntry>& entries = *request.zipEntries;
    std::vector<std::string> files;
    std::vector<std::string> entryNames;
    for (const ZipEntry& entry : entries) {
        files.push_back(entry.file);
        entryNames.push_back(entry.name);
    }
    prependFile = zipPath;
    return CompressSpooledData::compress(archive.get(), files, entryNames, this,
                                         [&entries](size_t i) { return entries[i].open(); });
}

void DataSpooler::collectZipEntries(IResourceListener* resources, const std::string& path,
                                    std::vector<std::string>& devicePaths, std::vector<std::string>& entryNames,
                                    std::string base) {
    const LightResourceInfo info = resources->getVirtualInfo(path, true, true);
    if (info.isTraversable()) {
        ZLOG_INFO << "Traversing directory " << path << " for compression";
        const GetChildrenResponse children = resources->getChildren(path, LightPagination(0, 0), false);
        std::string prefix;
        if (!base.empty()) {
            prefix = base + "/" + info.getName();
        } else {
            const std::string pathName = lastComponent(path);
            const std::string infoName = lastComponent(info.getName());
            ZLOG_TRACE << "Top directory in zip file, File(path).getName() = " << pathName
                       << ", File(info.getName()).getName() = " << infoName;
            if (path.compare(0, 8, "/Network") == 0 && pathName != infoName) {
                prefix = pathName;
                ZLOG_TRACE << "zipPath set to share name: " << prefix;
            } else {
                prefix = info.getName();
                ZLOG_TRACE << "zipPath set to path info name: " << prefix;
            }
        }
        for (const LightResourceInfo& child : children.getList())
            collectZipEntries(resources, path + "/" + child.getName(), devicePaths, entryNames, prefix);
        return;
    }
    std::string devicePath;
    std::string localPath;
    const bool mounted = resources->resolvePath(path, devicePath, localPath, PathAccess::Read);
    const std::string entry = base.empty() ? info.getName() : base + "/" + info.getName();
    ZLOG_INFO << "Adding file for compression, device path=" << path << ", zip relative path=" << entry;
    devicePaths.push_back(mounted ? localPath : devicePath);
    entryNames.push_back(entry);
}

}  // namespace tov_shared
