// The virtual tree of one device. In shares mode (the device's form) the top
// of the tree is the device's share list and "/<label>/rest" maps to the
// share's path followed by the rest; in root-path mode every virtual path
// maps below one root folder. Mapped locations beginning "smb://",
// "upnp://" or "rpt://" are network, UPnP and report locations; anything
// else is a local path.
//
// The collaborators belong to the device and are set once, before the
// device starts; afterwards only the share list changes, and mapping works
// on a copy of it, so the handler needs no lock of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"
#include "shared/lightAPI/LightPagination.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/ResultRecords.h"
#include "shared/resource/DirectoryPager.h"
#include "shared/resource/IResourceListener.h"
#include "shared/resource/TransferLocation.h"

namespace tov_shared {

class IDeviceThumbnails;
class INetworkManager;
class ISearchManager;
class ISMBManager;
class Shares;
struct CopyWalk;

class FileResourceHandler : public IResourceListener {
public:
    // Thumbnail modes: none, JPEG files only, every thumbnail-capable type.
    static constexpr int32_t THUMBNAILS_NONE = 0;
    static constexpr int32_t THUMBNAILS_JPEG = 1;
    static constexpr int32_t THUMBNAILS_ALL = 2;
    static const char* const NOT_MOUNTED_TEXT;  // "Unable to modify unmounted network path: "
    // What a new name that is not one entry's name is refused with
    // (invalid_argument_exception, ERROR_TYPE_ILLEGAL_NAME in a reply).
    static const char* const ILLEGAL_NAME_TEXT;  // "File name contains illegal characters: "

    // Shares mode; the list is not owned.
    FileResourceHandler(Shares* shares, int32_t thumbnailMode);
    // Root-path mode.
    FileResourceHandler(const std::string& root, int32_t thumbnailMode);
    ~FileResourceHandler() override = default;
    FileResourceHandler(const FileResourceHandler&) = delete;
    FileResourceHandler& operator=(const FileResourceHandler&) = delete;

    void setThumbnails(IDeviceThumbnails* value) { thumbnails = value; }
    void setSecurity(int32_t value) { security = value; }
    void setSearchManager(ISearchManager* value) { searchManager = value; }
    void setNetworkManager(INetworkManager* value) { networkManager = value; }
    void setSMBManager(ISMBManager* value) { smbManager = value; }
    // Run by an upload once its folder passed the check, just before
    // anything is made or opened there: a test's way into that window.
    void setUploadFolderCheckedHook(std::function<void()> hook) { uploadFolderChecked = std::move(hook); }

    const std::string& getRootName() const { return rootName; }
    bool isSharesMode() const { return sharesMode; }
    int32_t getThumbnailMode() const { return thumbnailMode; }
    IDeviceThumbnails* getThumbnails() const { return thumbnails; }
    ISearchManager* getSearchManager() const { return searchManager; }
    INetworkManager* getNetworkManager() const { return networkManager; }
    ISMBManager* getSMBManager() const { return smbManager; }

    LightResourceInfo getVirtualInfo(const std::string& path, bool detectCharset,
                                     bool matchShareRoots) override;
    bool resolvePath(const std::string& path, std::string& devicePath, std::string& localPath,
                     PathAccess access) override;
    GetChildrenResponse getChildren(const std::string& path, LightPagination pagination,
                                    bool paged) override;
    bool showsEntry(const std::string& virtualPath, const std::string& localPath) override;
    void refreshServers() override;
    int32_t getSecurity() override { return security; }
    // std::logic_error "Network resource not found: <path>" while no
    // network manager is set.
    bool authorizeResource(const GetResourceAuthorizeParams& params) override;
    void startSearch(const SearchStartParams& params) override;
    SearchUpdateResponse updateSearch(int64_t searchID, bool abort) override;
    LightResourceInfo addDirectory(std::string path, std::string name, std::string method) override;
    LightResourceInfo renameResource(User* user, const std::string& pathParent, const std::string& name,
                                     const std::string& newName) override;
    void deleteResources(User* user, int64_t requestID, IMonitoredRequestTable& table,
                         const std::string& path, const std::string& method, bool includeHidden,
                         const std::string& rvid) override;
    void copyResources(User* user, int64_t requestID, IMonitoredRequestTable& table, const std::string& pathSrc,
                       const std::string& pathDst, const std::string& method, bool includeHidden,
                       bool copy) override;

    // Counts the entry (virtual path, local path) and everything below it
    // into counts, depth first, a folder after its children, and writes the
    // totals so far after every entry (meta_progress::putTotals). A
    // symbolic link counts as one file of the link's own size: the walk
    // never descends into one. A failure below the entry is thrown as
    // general_file_exception "Error during meta enum: "; a status the entry
    // itself cannot give is file_not_found_exception for a missing entry,
    // file_access_exception for denied access, else general_file_exception.
    void enumerateMeta(int64_t requestID, IMonitoredRequestTable& table, const std::string& virtualPath,
                       const std::string& localPath, bool includeHidden, MetaCounts& counts);
    // Deletes the entry and everything below it, depth first, writing the
    // current counts after every entry (meta_progress::putCurrent). A link
    // is removed as a link. Files and folders go only where the Samba rules
    // let the account write. rvid as deleteResources gives it: empty drops
    // each deleted file's history, "HEAD" restores its newest revision, any
    // other value deletes nothing more.
    void deleteMeta(User* user, int64_t requestID, IMonitoredRequestTable& table,
                    const std::string& virtualPath, const std::string& localPath, bool includeHidden,
                    MetaCounts& counts, const std::string& rvid);
    // Copies one entry (virtual path, local path source) to the local path
    // target in the receiving folder destinationFolder (a virtual path),
    // depth first; a move removes each source entry once its copy exists,
    // its history moved to the copy first. Links are copied as links. Writes
    // the current counts after each entry below level 0 and the final record
    // at level 0. The source is read and removed with the account's
    // identity, on a mounted share too. walk: what the request settled once
    // and the folders the entry lies in (FileResourceCopy.cpp).
    void handleMetaCopy(User* user, int64_t requestID, IMonitoredRequestTable& table,
                        const std::string& virtualPath, const File& source, const std::string& destinationFolder,
                        File target, const std::string& method, bool includeHidden, bool copy, MetaCounts& counts,
                        int32_t level, const CopyWalk& walk);
    // "Copy <n> of <name>".
    static std::string copyNameFor(const std::string& name, uint64_t n);

    // The empty path, or one made only of '/' and '\'.
    static bool isVirtualRoot(const std::string& path);
    // The mapped location; file_not_found_exception "Invalid virtual root: "
    // when no share carries the label, and for a path that breaks the
    // confinement rules (PathRules.h).
    File mapVirtualPath(const std::string& path);
    // As mapVirtualPath, with one rebuild of the share list when no share
    // carries the label. Every operation maps through this one.
    File mapVirtualPathRescan(const std::string& path);
    // Rebuilds the share list; its labels in list order.
    std::vector<std::string> rescanShares();
    // Replaces an SMB location by its local mount path, mounting the share
    // through the network manager; false (location unchanged) for the network
    // root, a server alone, anything not SMB, and while no network manager is
    // set. The manager's parse and mount failures reach the caller; a path
    // that leaves the mount point, links resolved, is refused as confine does.
    bool mapNetworkPath(File& location, const std::string& virtualPath);
    // mapNetworkPath for a location about to be changed: an SMB location
    // that stays without a mount throws notMounted(virtualPath).
    void mapNetworkPathForChange(File& location, const std::string& virtualPath);
    // The names of the network manager's cached servers, in its order; none
    // while no manager is set.
    std::vector<std::string> getServerNames();

    // The description of one local file or folder; a failure other than
    // denied access (with throwOnAccessDenied) becomes an error description.
    LightResourceInfo getInfo(const File& file, bool throwOnAccessDenied, bool detectCharset);
    // The names of a folder's children from the pagination's start (all of
    // them without one), blocked and Samba-hidden names removed; the
    // position to resume at, the number of directory entries at the
    // folder's end. Throws
    // general_file_exception when the folder cannot be read.
    int64_t generateFileList(const std::string& virtualPath, const File& folder,
                             std::vector<std::string>& names, bool includeHidden,
                             const std::optional<LightPagination>& pagination);
    bool hasThumbnail(const std::string& path) const;
    // The thumbnail of a local resource; none without device thumbnails.
    std::unique_ptr<std::string> getThumbnail(const std::string& path,
                                              const GetResourceParams& params) override;

    ResourceStream prepareStream(const std::string& path, std::unique_ptr<std::string> memory,
                                 int64_t start, bool download, const std::string& rvid,
                                 const TransferLocation& at, int32_t mode, File& location) override;
    int64_t streamBlock(const ResourceStream& stream, char* buffer, int64_t length, bool read) override;
    void endStream(ResourceStream& stream, bool read, bool completed) override;
    // The share properties of a virtual-root entry, for each share of its label.
    void applyShareProperties(LightResourceInfo& entry) const;

    // What a content change throws for an SMB location that has no mount.
    static network_not_mounted notMounted(const std::string& path);

private:
    struct Mapped {
        File file;
        std::string root;  // the share's folder (or root-path mode's root)
    };

    // file_not_found_exception "Path not found: " + path when the settings
    // block the local path, or the place a link there leads to.
    static void refuseBlockedPath(const std::string& local, const std::string& path);
    // The virtual root, or a share's own folder: what the listing marks as
    // neither deleteable nor renamable.
    bool namesShareRoot(const std::string& path) const;
    // The local path a file's revisions are kept under: its mount path on a
    // mounted share, else its mapped location.
    std::string revisionHead(const std::string& path);
    // The share the path names, or none; the path's rules checked first.
    std::optional<Mapped> matchShare(const std::string& path) const;
    // Refuses a local location outside its root.
    static void confine(const Mapped& mapped, const std::string& path);
    // The folder the local location of virtualPath must stay in: its
    // share's, or the mount point of a mounted network share; empty when it
    // cannot be told.
    std::string confinementRoot(const std::string& virtualPath, const std::string& location) const;
    // The file the link (held in the open folder) leads to now, for an
    // upload in place: the folder it leads into held open and confined to
    // the share again, the file opened there without following a further
    // link, and written only if it is the one the link led to. -1 with
    // errno set otherwise.
    int openThroughLink(const std::string& virtualPath, const File& link, int folder, int flags);
    // enumerateMeta for an entry whose status is looked up by name in the
    // open folder parent (a descriptor for lookups), or by its full path
    // when parent is -1 or the lookup fails.
    void enumerateMetaAt(int64_t requestID, IMonitoredRequestTable& table, const std::string& virtualPath,
                         const std::string& localPath, int parent, bool includeHidden, MetaCounts& counts);
    // The folder's descriptor for lookups of its entries by name, opened by
    // name in parent (by full path when parent is -1), links not followed;
    // -1 when it cannot be had, and the entries are then found by full path.
    static int openFolderAt(int parent, const File& folder);
    static bool isLocalLocation(const std::string& location);
    // What the account may do in one folder, taken once for a whole listing.
    struct FolderRights {
        bool changeable = false;  // write and search rights
        bool sticky = false;
        uid_t owner = 0;
        uid_t uid = 0;  // the account's
        // The folder opened for path lookups only: an entry's name is
        // resolved from it, under the thread's identity as a full path
        // would be past it. AT_FDCWD: full paths.
        int fd = AT_FDCWD;
        bool mayUnlink(const struct stat& entry) const;
    };
    static FolderRights folderRights(const std::string& folder);
    // What the kernel says of one entry for a description: its status (or
    // the status call's errno) and whether the account may write it. Asked
    // under the calling thread's identity.
    struct EntryProbe {
        int error = 0;
        struct stat status {};
        bool writable = false;
    };
    // The probe of the entry at path, whose own name is own, as describeLocal
    // looks it up from folder.
    static void probeEntry(const FolderRights& folder, const std::string& path, const std::string& own,
                           EntryProbe& probe);
    // The description of the entry at path, whose own name (File::getName)
    // is own: a listing passes the name it read instead of taking the path
    // apart again, and may pass the entry's probe, taken beforehand.
    LightResourceInfo describeLocal(const std::string& path, const std::string& own, bool throwOnAccessDenied,
                                    bool detectCharset, const FolderRights& folder,
                                    const EntryProbe* probe = nullptr);
    // hasThumbnail for the path whose own name is name.
    bool hasThumbnail(const std::string& path, const std::string& name) const;
    void setIconFromShares(const std::string& path, LightResourceInfo& info) const;
    // A description the handler makes itself: a traversable folder without
    // a file behind it.
    LightResourceInfo virtualFolder(const std::string& name, bool sendEncrypted) const;
    // An entry of a virtual listing, with its folder's row of properties.
    LightResourceInfo virtualEntry(const std::string& name, int32_t iconType, bool authRequired,
                                   bool shareable) const;
    // Throws what a location of the UPnP client throws while it knows no server.
    [[noreturn]] static void unknownUpnpServer(const std::string& location);
    std::unique_ptr<std::string> mediaThumbnail(const std::string& location, const GetResourceParams& params);

    std::string rootName;
    bool sharesMode;
    Shares* shares = nullptr;
    int32_t thumbnailMode;
    int32_t security = 0;
    IDeviceThumbnails* thumbnails = nullptr;
    ISearchManager* searchManager = nullptr;
    INetworkManager* networkManager = nullptr;
    ISMBManager* smbManager = nullptr;
    std::function<void()> uploadFolderChecked;
    DirectoryPager pager;
};

}  // namespace tov_shared
