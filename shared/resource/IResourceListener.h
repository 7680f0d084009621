// The one way command handlers, the data channel and the notification logic
// reach the content of a device: its virtual tree of shares, local folders,
// mounted SMB shares and the network, UPnP and report roots. One
// implementation (FileResourceHandler) per device, owned by the device.
//
// Every operation runs with the calling thread's file-system identity; the
// caller has switched it to the account beforehand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/File.h"

#include "shared/lightAPI/LightPagination.h"
#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/ResultRecords.h"
#include "shared/resource/ResourceStream.h"

namespace tov_shared {

// What the caller means to do with a resolved path. Reading also refuses
// what the device's Samba rules hide from the account; writing leaves that
// to the write test of the operation (a write-only drop folder stays usable).
enum class PathAccess { Read, Write };

class IResourceListener {
public:
    virtual ~IResourceListener() = default;

    // The description of the entry at a virtual path.
    virtual LightResourceInfo getVirtualInfo(const std::string& path, bool detectCharset,
                                             bool matchShareRoots) = 0;
    // Maps a virtual path. devicePath gets the mapped location and localPath
    // is cleared; true when the path lies on a network share mounted for it,
    // and then localPath holds the local mount path. The virtual root
    // answers false and leaves both untouched. Throws file_not_found_exception
    // for a path under no share, with "." or ".." components or a NUL byte,
    // outside its share's folder, or blocked by the settings;
    // file_access_exception when reading is asked and the account may not
    // read the entry.
    virtual bool resolvePath(const std::string& path, std::string& devicePath,
                             std::string& localPath, PathAccess access) = 0;
    // One page of a folder's entries. paged: the pagination's start is a page
    // token from an earlier answer (0 for the first page).
    virtual GetChildrenResponse getChildren(const std::string& path, LightPagination pagination,
                                            bool paged) = 0;
    // Makes the share list refresh its network servers at once.
    virtual void refreshServers() = 0;
    // The device's security flags (bit 0 antivirus, bit 1 enclave data
    // protection).
    virtual int32_t getSecurity() = 0;
    // Hands the credentials for a network path to the network layer.
    virtual bool authorizeResource(const GetResourceAuthorizeParams& params) = 0;
    // Starts a search below params' virtual paths; a path that cannot be
    // mapped throws its exception.
    virtual void startSearch(const SearchStartParams& params) = 0;
    virtual SearchUpdateResponse updateSearch(int64_t searchID, bool abort) = 0;

    // The thumbnail of the resource at a virtual path (its base64 text when
    // params ask for an immediate one); null when none can be made.
    virtual std::unique_ptr<std::string> getThumbnail(const std::string& path,
                                                      const GetResourceParams& params) = 0;

    // Content streams: one transfer each, used by one thread, the calling
    // thread's file-system identity being the account's.
    //
    // Opens the content of one transfer. memory: a thumbnail to send, which
    // the stream adopts (storage MEMORY; nothing else is opened). start: the
    // byte offset where reading or writing begins. rvid: for a download,
    // "" or "HEAD" for the current file, else a revision of the path's own
    // history. localPath: used instead of mapping path when not empty.
    // mode: the upload's revision mode (a RevisionMode value; ignored for
    // downloads): an upload from start 0 in the modes ADD to REVISION is
    // written into a temporary file beside the target, which replaces the
    // target only at a completed endStream. location receives the file
    // actually opened (for such an upload, its target). Throws io_exception ("Resource does not exist: ",
    // "Resource is a directory: ", "Resource cannot be read: ", "Resource
    // cannot be opened: ", "Resource cannot be written, access denied: ",
    // "Resource error during seek: ", "Error transferring data from media
    // source: "), revision_exception for a revision id not in the path's
    // history, and the mapping failures; nothing is left open then.
    virtual ResourceStream prepareStream(const std::string& path, std::unique_ptr<std::string> memory,
                                         int64_t start, bool download, const std::string& rvid,
                                         const std::string& localPath, int32_t mode,
                                         File& location) = 0;
    // Moves one block: read true fills buffer with length bytes, write
    // (read false) writes length bytes from it. The count moved; -1 when the
    // stream failed, a read met the end before length bytes (the caller asks
    // for exactly what remains), or for storage NONE. A MEMORY stream gives
    // at most length bytes, 0 once exhausted. Never throws.
    virtual int64_t streamBlock(const ResourceStream& stream, char* buffer, int64_t length,
                                bool read) = 0;
    // Closes and deletes the stream object and removes the temporary
    // transfer file; stream becomes an empty record (storage NONE). read
    // tells an input stream from an output stream. completed: the whole
    // transfer succeeded; only then does a whole-file upload's temporary
    // file replace its target (else the target keeps its old content).
    // Throws std::runtime_error after a WARNING when closing, replacing or
    // removing fails (the upload then counts as failed).
    virtual void endStream(ResourceStream& stream, bool read, bool completed) = 0;
};

}  // namespace tov_shared
