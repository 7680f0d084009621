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
#include "shared/resource/MetaProgress.h"

namespace tov_shared {

class User;
struct TransferLocation;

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
    // Whether a listing of the local folder holding localPath shows that
    // entry (virtualPath its virtual path): neither blocked by the settings
    // nor hidden by the device's Samba rules. For walks that go entry by
    // entry below a folder they mapped once.
    virtual bool showsEntry(const std::string& virtualPath, const std::string& localPath) = 0;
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
    // "" or "HEAD" in any letter case for the current file, else a revision
    // of the path's own history. at: where the ordering command resolved path (mapped here
    // when not resolved); a file found there with another identity than the
    // one the command pinned is refused. mode: the upload's revision mode (a RevisionMode value; ignored for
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
                                         const TransferLocation& at, int32_t mode,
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
    // Creates the folder name (one level) in the folder path; method "skip"
    // (any case) answers an existing folder instead of failing. The new
    // folder's description.
    virtual LightResourceInfo addDirectory(std::string path, std::string name, std::string method) = 0;
    // Gives the entry name of the folder pathParent the name newName, with
    // its revision history; an existing entry of that name is never
    // replaced. The entry's description under its new name.
    virtual LightResourceInfo renameResource(User* user, const std::string& pathParent,
                                             const std::string& name, const std::string& newName) = 0;
    // DELETE_RESOURCE's work: the entry at path and everything below it,
    // with progress written to the request's record in table after every
    // entry. rvid "HEAD" deletes the file and brings its newest kept
    // revision back; any other non-empty rvid deletes that kept revision
    // only. Unlike a download, "HEAD" must match exactly here: deleting is
    // not reading, and a wrongly cased id must never remove the current
    // file. Failures are thrown; the revision index is the caller's to
    // write.
    virtual void deleteResources(User* user, int64_t requestID, IMonitoredRequestTable& table,
                                 const std::string& path, const std::string& method, bool includeHidden,
                                 const std::string& rvid) = 0;
    // COPY_RESOURCE (copy true) and MOVE_RESOURCE (copy false): the entry at
    // pathSrc and everything below it into the folder pathDst, name conflicts
    // settled by method ("newname", "fail", "overwrite"/"replace", anything
    // else merges folders and fails on files). The source is read as its own
    // share's rules say (the account for a local share), the destination
    // written with the thread's identity. A folder into itself and the move
    // of a share's own folder are refused. Totals, progress and the final
    // record go to the request's record in table. Failures are thrown; the
    // revision index is the caller's to write.
    virtual void copyResources(User* user, int64_t requestID, IMonitoredRequestTable& table,
                               const std::string& pathSrc, const std::string& pathDst, const std::string& method,
                               bool includeHidden, bool copy) = 0;
};

}  // namespace tov_shared
