// The stream record of one transfer of content: what prepareStream opened,
// handed back to streamBlock for each block and to endStream once at the
// end. A value: the data spooler owns the record and replaces its initial
// empty one (storage NONE) by the one prepareStream returns; the stream
// object inside belongs to the transfer until endStream deletes it, which
// also turns the record it is given back into an empty one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

#include "common/Descriptor.h"

namespace tov_shared {

class ResourceStream {
public:
    // Storage kinds.
    static constexpr int32_t STORAGE_FILE = 0;    // a file stream: input (download) or output (upload)
    static constexpr int32_t STORAGE_MEMORY = 1;  // an in-memory buffer (a thumbnail)
    static constexpr int32_t STORAGE_NONE = 2;    // nothing to move

    ResourceStream() = default;
    // stream is not owned by the record.
    ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream, uint64_t length);
    // A whole-file upload written into tempPath, which replaces targetPath
    // when the transfer ends completed and is removed otherwise.
    ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream, uint64_t length,
                   const std::string& targetPath);
    // The same, both files in folder (a descriptor of the folder the upload
    // checked): the replace and the removal go through it, whatever the
    // folder's path names by then.
    ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream,
                   std::shared_ptr<const Descriptor> folder, const std::string& targetPath);

    int32_t getStorage() const { return storage; }
    // A temporary transfer file removed when the stream ends; empty for none.
    std::string getTempPath() const { return tempPath; }
    // The file a whole-file upload replaces at a completed end; empty otherwise.
    std::string getTargetPath() const { return targetPath; }
    std::ios* getStream() const { return stream; }
    // The folder descriptor of a whole-file upload; null when it goes by path.
    const std::shared_ptr<const Descriptor>& getFolder() const { return folder; }
    // The byte count of an in-memory buffer; 0 for file streams.
    uint64_t getLength() const { return length; }
    // The file a whole-file upload replaces, as found when its write right
    // was checked: the replace goes ahead only while the name holds it.
    void pinTarget(const struct stat& status) {
        targetPinned = true;
        targetDevice = status.st_dev;
        targetInode = status.st_ino;
    }
    bool isTargetPinned() const { return targetPinned; }
    // Whether status is the pinned target's (always, when none is pinned).
    bool holdsTarget(const struct stat& status) const {
        return !targetPinned || (status.st_dev == targetDevice && status.st_ino == targetInode);
    }

private:
    uint64_t length = 0;
    std::ios* stream = nullptr;
    int32_t storage = STORAGE_NONE;
    std::string tempPath;
    std::string targetPath;
    std::shared_ptr<const Descriptor> folder;
    bool targetPinned = false;
    dev_t targetDevice = 0;
    ino_t targetInode = 0;
};

}  // namespace tov_shared
