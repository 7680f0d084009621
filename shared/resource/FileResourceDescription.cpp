/*
 * Describes the resource a virtual path names and makes its thumbnail. getVirtualInfo answers the
 * virtual root and, on request, share labels directly; it maps other paths to a location, whose
 * prefix picks the network manager, the UPnP client, the reports or the local file system. Local
 * entries pass through folderRights, probeEntry and describeLocal: the parent folder decides on
 * deleting and renaming, the entry's own status gives kind, size and time. Mapping and mounting
 * must precede the prefix tests, because a mounted network share is described like a local folder.
 */
#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>
#include <vector>

#include "chardet/CharDetection.h"
#include "common/FileTools.h"
#include "common/MimeTypeMap.h"
#include "common/ZLog.h"
#include "device/IDeviceThumbnails.h"
#include "common/local_config.h"
#include "network/INetworkManager.h"
#include "reports/Reports.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/lightAPI/TransferRules.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"
#include "shared/resource/Shares.h"
#include "thumbs/Thumbnails.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {

namespace {

const char* const UPNP_INVALID_ROOT = "Invalid UPnP path root: ";
const char* const NETWORK_NOT_FOUND = "Network resource not found: ";

using boost::algorithm::iequals;
using boost::algorithm::starts_with;

// The kernel checks AT_EACCESS against the thread's file-system identity,
// which is the account's while a command runs.
bool accountMay(int folder, const char* path, int mode) {
    return ::faccessat(folder, path, mode, AT_EACCESS) == 0;
}

// setfsuid returns the identity held before the call, whether or not the change succeeds. The id
// -1 is not valid, so the first call just reads the identity, and the second sets the value
// already in force.
uid_t threadFsuid() {
    const uid_t uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    ::setfsuid(uid);
    return uid;
}

}  // namespace

// When the access check fails, stat is skipped and owner stays 0, which is also root's id. The ids
// therefore mean something only while changeable is true, and mayUnlink tests that first.
FileResourceHandler::FolderRights FileResourceHandler::folderRights(const std::string& folder) {
    FolderRights rights;
    struct stat status {};
    rights.changeable = accountMay(AT_FDCWD, folder.c_str(), W_OK | X_OK) && ::stat(folder.c_str(), &status) == 0;
    rights.sticky = rights.changeable && (status.st_mode & S_ISVTX);
    rights.owner = status.st_uid;
    rights.uid = threadFsuid();
    return rights;
}

// Removing or renaming an entry needs write and search rights on its folder
// and, in a sticky folder, ownership of the entry or the folder.
bool FileResourceHandler::FolderRights::mayUnlink(const struct stat& entry) const {
    if (!changeable) return false;
    // In a sticky folder of mode 1777 owned by uid 0, uid 1000 may unlink its own entry but not
    // one of uid 1001, while uid 0 may unlink both.
    return !sticky || uid == 0 || entry.st_uid == uid || owner == uid;
}

LightResourceInfo FileResourceHandler::getInfo(const File& file, bool throwOnAccessDenied, bool detectCharset) {
    return describeLocal(file.getPath(), file.getName(), throwOnAccessDenied, detectCharset,
                         folderRights(file.getParent()));
}

// Ends in an exception and returns nothing. The location must begin with the UPnP prefix. After
// it, leading slashes are dropped and the text is cut at the next one: "//box/films" becomes
// "box", and slashes alone leave an empty name.
void FileResourceHandler::unknownUpnpServer(const std::string& location) {
    std::string rest = location.substr(local_config::UPNP_PREFIX.size());
    rest.erase(0, rest.find_first_not_of('/'));
    throw upnp_exception(UPNP_INVALID_ROOT + rest.substr(0, rest.find('/')));
}

bool FileResourceHandler::hasThumbnail(const std::string& path) const {
    return hasThumbnail(path, File(path).getName());
}

// The extension is tested first, so an unsupported name costs no look at the file. THUMBNAILS_ALL
// then trusts the name, while THUMBNAILS_JPEG has the file itself examined.
bool FileResourceHandler::hasThumbnail(const std::string& path, const std::string& name) const {
    if (thumbnailMode == THUMBNAILS_NONE ||
        !Thumbnails::isSupportedExtension(MimeTypeMap::getExtension(name)))
        return false;
    if (thumbnailMode == THUMBNAILS_ALL) return true;
    if (thumbnailMode == THUMBNAILS_JPEG) return isJpegFile(File(path));
    return false;
}

LightResourceInfo FileResourceHandler::virtualFolder(const std::string& name, bool sendEncrypted) const {
    return LightResourceInfo(name, name, true, -1, 0, "", {}, false, security, sendEncrypted);
}

LightResourceInfo FileResourceHandler::virtualEntry(const std::string& name, int32_t iconType,
                                                    bool authRequired, bool shareable) const {
    LightResourceInfo entry = virtualFolder(name, false);
    entry.setCache(true);
    entry.setIconType(iconType);
    entry.setAuthRequired(authRequired);
    entry.setShareable(shareable);
    return entry;
}

// Shares are matched by the entry's name, so that must be set beforehand. The loop runs on after a
// match: if two shares have the same label, the later icon wins and a right removed by either
// stays removed.
void FileResourceHandler::applyShareProperties(LightResourceInfo& entry) const {
    if (!shares) return;
    for (const Share& share : shares->getShares()) {
        if (share.getLabel() != entry.getName()) continue;
        entry.setDeleteable(false);
        entry.setRenamable(false);
        entry.setIconType(share.getType());
        if (share.getType() == ResourceType::NETWORK) entry.setShareable(false);
        if (share.getType() == ResourceType::NETWORK || share.getType() == ResourceType::REPORTS) {
            entry.setCache(false);
            entry.setSearchable(false);
            entry.setWritable(false);
            entry.setCopyable(false);
        }
    }
}

// Compares whole paths, so a folder inside a share gets no icon here. The first share with the
// path decides.
void FileResourceHandler::setIconFromShares(const std::string& path, LightResourceInfo& info) const {
    if (!shares) return;
    for (const Share& share : shares->getShares()) {
        if (share.getPath() != path) continue;
        info.setIconType(share.getType());
        ZLOG_INFO << "getInfo() icon for path=" << path
                  << ", icon type=" << ResourceType::toString(share.getType());
        return;
    }
}

// With an open folder in parent.fd, own is looked up relative to it; otherwise the full path is
// used. A failure is not thrown but kept in probe.error, which describeLocal evaluates.
void FileResourceHandler::probeEntry(const FolderRights& parent, const std::string& path, const std::string& own,
                                     EntryProbe& probe) {
    // Links are followed, as the full path's lookup follows them.
    const char* const at = parent.fd == AT_FDCWD ? path.c_str() : own.c_str();
    // One status call answers existence, kind, size and time.
    probe.error = ::fstatat(parent.fd, at, &probe.status, 0) == 0 ? 0 : errno;
    // errno is already saved above, since this second call may overwrite it.
    probe.writable = probe.error == 0 && accountMay(parent.fd, at, W_OK);
}

// Most failures come back as a description holding the error text, so callers must check the
// result too. EACCES with throwOnAccessDenied leaves as an exception instead: it is thrown inside
// a handler, where the neighbouring handler cannot catch it.
LightResourceInfo FileResourceHandler::describeLocal(const std::string& path, const std::string& own,
                                                     bool throwOnAccessDenied, bool detectCharset,
                                                     const FolderRights& parent, const EntryProbe* probed) {
    const ErrorType* errorType = &ERROR_TYPE_NOT_SET;
    try {
        EntryProbe taken;
        if (!probed) {
            probeEntry(parent, path, own, taken);
            probed = &taken;
        }
        const struct stat& status = probed->status;
        if (probed->error != 0) {
            const int error = probed->error;
            // ENOENT and ENOTDIR both mean that nothing exists at the path. Other codes keep their
            // number, because the handler below has to recognise EACCES.
            if (error != ENOENT && error != ENOTDIR)
                throw boost::system::error_code(error, boost::system::system_category());
            errorType = &ERROR_TYPE_FILE_NOT_FOUND;
            throw file_not_found_exception("File does not exist");
        }
        const bool folder = S_ISDIR(status.st_mode);
        const int64_t size = folder ? -1 : static_cast<int64_t>(status.st_size);
        // Milliseconds, from whole seconds: 1700000000 becomes 1700000000000. The cast precedes
        // the multiplication, which could overflow a 32-bit time_t.
        const int64_t modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000;
        std::string contentType = folder ? std::string() : MimeTypeMap::lookup(path);
        if (detectCharset && contentType == "text/plain")
            contentType = "text/plain; charset=" + CharDetection::detectFile(path);
        std::string name = own.empty() ? path : own;
        if (name == "/") name = local_config::ROOT_NAME;

        LightResourceInfo info(name, name, folder, size, modified, contentType, {}, hasThumbnail(path, own),
                               security, TransferRules::needsEncryption(true, security, path));
        info.setHidden(!own.empty() && own[0] == '.');
        info.setWritable(probed->writable);
        // Writing depends on the entry, unlinking on its folder. A read-only file in a writable
        // folder without the sticky bit can be deleted; a writable file in a read-only folder
        // cannot.
        const bool unlinkable = parent.mayUnlink(status);
        info.setDeleteable(unlinkable);
        info.setRenamable(unlinkable);
        setIconFromShares(path, info);
        return info;
    } catch (const boost::system::error_code& error) {
        if (error.value() == EACCES && throwOnAccessDenied)
            throw network_authentication_exception("getInfo() file error: " + error.message());
        ZLOG_ERROR << "Error while processing info for: " << path << " : " << error.message();
        return LightResourceInfo(own.empty() ? path : own, error.message(), *errorType);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Error while processing info for: " << path << " : " << e.what();
        return LightResourceInfo(own.empty() ? path : own, e.what(), *errorType);
    }
}

// With matchShareRoots a share label yields a virtual folder without touching its location;
// otherwise the location itself is described. A path that fits no share throws after one rescan.
LightResourceInfo FileResourceHandler::getVirtualInfo(const std::string& path, bool detectCharset,
                                                      bool matchShareRoots) {
    if (sharesMode && isVirtualRoot(path))
        return virtualFolder(rootName, TransferRules::needsEncryption(true, security, path));
    if (matchShareRoots && shares) {
        for (const Share& share : shares->getShares()) {
            // The match is exact: for the label Music, "/Music" is answered here, while "/Music/a"
            // goes on to be mapped.
            if (path != "/" + share.getLabel()) continue;
            ZLOG_INFO << "Info request on virtual root: " << path_rules::printable(path)
                      << ", path = " << share.getPath();
            return virtualFolder(share.getLabel(), TransferRules::needsEncryption(true, security, path));
        }
    }
    File location = mapVirtualPathRescan(path);
    // Mounting replaces location, so mapped must be read after this call. An SMB path left
    // unmounted keeps its network prefix and takes the network branch below.
    const bool mounted = mapNetworkPath(location, path);
    const std::string mapped = location.getPath();
    if (!mounted && starts_with(mapped, local_config::NETWORK_PREFIX)) {
        if (iequals(mapped, local_config::NETWORK_PREFIX)) {
            LightResourceInfo info =
                virtualFolder(File(path).getName(), TransferRules::needsEncryption(true, security, mapped));
            applyShareProperties(info);
            return info;
        }
        // Without a network manager no server is known.
        if (!networkManager) throw file_not_found_exception(NETWORK_NOT_FOUND + path_rules::printable(path));
        LightResourceInfo info = networkManager->getInfo(mapped, path);
        info.setHasThumbnail(hasThumbnail(mapped));
        return info;
    }
    if (starts_with(mapped, local_config::UPNP_PREFIX)) {
        // No server named: the client's own message would not name the root.
        if (mapped.find_first_not_of('/', local_config::UPNP_PREFIX.size()) == std::string::npos)
            unknownUpnpServer(mapped);
        LightResourceInfo info =
            UPNPManager::getInstance()->getContentInterface().getInfo(mapped).toResourceInfo(THUMBNAILS_ALL);
        info.setSecurity(security);
        info.setSendEncrypted(TransferRules::needsEncryption(false, security, mapped));
        return info;
    }
    if (starts_with(mapped, local_config::REPORT_PREFIX)) {
        if (mapped == local_config::REPORT_PREFIX)
            return virtualFolder("Reports", TransferRules::needsEncryption(true, security, path));
        LightResourceInfo info = Reports::toResourceInfo(location.getName(), security);
        info.setSendEncrypted(TransferRules::needsEncryption(false, security, mapped));
        return info;
    }
    LightResourceInfo info = getInfo(location, true, detectCharset);
    // A share's root is its mount point, whose own name is the mount's key:
    // the description carries the name the path gave.
    const std::vector<std::string> names = File(path).getPathComponents();
    if (mounted && !names.empty()) {
        info.setName(names.back());
        info.setNameDisplay(names.back());
    }
    return info;
}

// Mounting comes before the local test so that files on a mounted share can be scaled; an
// unmounted SMB location gives null.
std::unique_ptr<std::string> FileResourceHandler::getThumbnail(const std::string& path,
                                                               const GetResourceParams& params) {
    File location = mapVirtualPathRescan(path);
    mapNetworkPath(location, path);
    if (thumbnails && starts_with(location.getPath(), local_config::UPNP_PREFIX))
        return mediaThumbnail(location.getPath(), params);
    if (!thumbnails || !isLocalLocation(location.getPath())) return nullptr;
    return thumbnails->getThumbnail(location.getPath(), params);
}

// The item is fetched into a temporary file, scaled, and the file removed.
std::unique_ptr<std::string> FileResourceHandler::mediaThumbnail(const std::string& location,
                                                                 const GetResourceParams& params) {
    std::string local;
    std::unique_ptr<std::string> made;
    try {
        local = FileTools::getUniqueName();
        if (UPNPManager::getInstance()->getContentInterface().transferMedia(location, local))
            made = thumbnails->getThumbnail(local, params);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "No thumbnail of media item: " << location << ", " << e.what();
    }
    // local is empty if getUniqueName threw. The result of unlink is ignored, as a failed transfer
    // may have left no file.
    if (!local.empty()) ::unlink(local.c_str());
    return made;
}

}  // namespace tov_shared
