/*
 * Turns virtual paths into real locations and refuses those a client may not reach. matchShare
 * finds the share and joins its path with the rest, confine checks that the result stays inside
 * the share, and mapNetworkPath swaps an SMB location for its local mount and confines it again.
 * resolvePath runs the whole chain and then applies the blocked-path and read rules, which need
 * the final local path. The share list is shared state: a path without a match triggers one rescan
 * before it is refused.
 */
#include "shared/resource/FileResourceHandler.h"

#include <cctype>
#include <exception>

#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/DataHandler.h"
#include "device/ISMBManager.h"
#include "network/INetworkManager.h"
#include "network/SMBServerList.h"
#include "shared/resource/PathRules.h"
#include "shared/resource/Shares.h"

namespace tov_shared {

const char* const FileResourceHandler::NOT_MOUNTED_TEXT = "Unable to modify unmounted network path: ";
const char* const FileResourceHandler::ILLEGAL_NAME_TEXT = "File name contains illegal characters: ";

namespace {

const char* const INVALID_ROOT = "Invalid virtual root: ";
const char* const INVALID_PATH = "Invalid virtual path: ";
const char* const NOT_FOUND = "Path not found: ";
const char* const ACCESS_DENIED = "Access denied: ";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "/" + label heads the path and is followed by "/" or its end: a label is
// never matched as the prefix of a longer one.
bool namesLabel(const std::string& path, const std::string& label) {
    // An empty label must be refused: it would otherwise match "/" and "//x", so a share with an
    // empty alternate label would capture those paths.
    if (label.empty() || path.size() < label.size() + 1 || path[0] != '/') return false;
    if (path.compare(1, label.size(), label) != 0) return false;
    return path.size() == label.size() + 1 || path[label.size() + 1] == '/';
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

FileResourceHandler::FileResourceHandler(Shares* shares, int32_t thumbnailMode)
    : rootName(local_config::ROOT_NAME), sharesMode(true), shares(shares), thumbnailMode(thumbnailMode) {
    ZLOG_INFO << "File resource handler created";
}

FileResourceHandler::FileResourceHandler(const std::string& root, int32_t thumbnailMode)
    : rootName(root), sharesMode(false), thumbnailMode(thumbnailMode) {
    ZLOG_INFO << "File resource handler created";
}

bool FileResourceHandler::isVirtualRoot(const std::string& path) {
    return path.find_first_not_of("/\\") == std::string::npos;
}

bool FileResourceHandler::isLocalLocation(const std::string& location) {
    return !startsWith(location, local_config::NETWORK_PREFIX) &&
           !startsWith(location, local_config::UPNP_PREFIX) &&
           !startsWith(location, local_config::REPORT_PREFIX);
}

// Illegal components throw before anything is joined, in both modes. An empty result means that no
// share fits, which leaves the caller free to rescan; without shares mode the path is simply
// appended to the root.
std::optional<FileResourceHandler::Mapped> FileResourceHandler::matchShare(const std::string& path) const {
    if (path_rules::hasIllegalComponent(path))
        throw file_not_found_exception(INVALID_PATH + path_rules::printable(path));
    if (!sharesMode) return Mapped{File(rootName + path), rootName};
    if (!shares) return std::nullopt;
    for (const Share& share : shares->getShares()) {
        if (namesLabel(path, share.getLabel())) {
            // The rest keeps its leading slash: for the label Music, "/Music/a.mp3" is cut at 6
            // and leaves "/a.mp3", while "/Music" leaves an empty text and so the share's own
            // path.
            const std::string rest = path.substr(share.getLabel().size() + 1);
            ZLOG_INFO << "Virtual root found, contructed path: " << share.getPath() << rest;
            return Mapped{File(share.getPath() + rest), share.getPath()};
        }
        // Both labels are tried share by share, so an earlier share's alternate label wins over a
        // later share's main label.
        if (namesLabel(path, share.getAlternateLabel())) {
            const std::string rest = path.substr(share.getAlternateLabel().size() + 1);
            ZLOG_INFO << "Virtual root found using alternate, contructed path: " << share.getPath() << rest;
            return Mapped{File(share.getPath() + rest), share.getPath()};
        }
    }
    return std::nullopt;
}

// Network, UPnP and report locations are not local paths and pass unchecked. The exception shows
// the virtual path alone; the real location goes to the log.
void FileResourceHandler::confine(const Mapped& mapped, const std::string& path) {
    const std::string location = mapped.file.getPath();
    if (!isLocalLocation(location)) return;
    if (!path_rules::liesWithin(File(mapped.root).getPath(), location)) {
        ZLOG_WARNING << "Virtual path leaves its share: " << path_rules::printable(path) << " -> "
                     << path_rules::printable(location);
        throw file_not_found_exception(INVALID_PATH + path_rules::printable(path));
    }
}

File FileResourceHandler::mapVirtualPath(const std::string& path) {
    const std::optional<Mapped> mapped = matchShare(path);
    if (!mapped) throw file_not_found_exception(INVALID_ROOT + path_rules::printable(path));
    confine(*mapped, path);
    return mapped->file;
}

File FileResourceHandler::mapVirtualPathRescan(const std::string& path) {
    if (!sharesMode) return mapVirtualPath(path);
    // Illegal paths throw here, before the rescan. The list is regenerated at most once per call,
    // so a label still unknown afterwards ends in an exception.
    std::optional<Mapped> mapped = matchShare(path);
    if (!mapped) {
        ZLOG_INFO << "Virtual path not found, rescanning devices...";
        rescanShares();
        mapped = matchShare(path);
    }
    if (!mapped) throw file_not_found_exception(INVALID_ROOT + path_rules::printable(path));
    confine(*mapped, path);
    return mapped->file;
}

std::vector<std::string> FileResourceHandler::rescanShares() {
    std::vector<std::string> labels;
    if (!shares) return labels;
    shares->regenerate();
    for (const Share& share : shares->getShares()) labels.push_back(share.getLabel());
    return labels;
}

// Returns true only if location now holds the mounted path. False leaves it unchanged: it is no
// SMB path, is the bare network prefix, names no share, or there is no network manager.
bool FileResourceHandler::mapNetworkPath(File& location, const std::string& virtualPath) {
    const std::string path = location.getPath();
    if (!startsWith(path, local_config::NETWORK_PREFIX)) return false;
    if (equalsIgnoringCase(path, local_config::NETWORK_PREFIX)) return false;
    // Mounting needs the device's network manager; without one no SMB
    // location has a local mount.
    if (!networkManager) {
        ZLOG_DEBUG1 << "No network manager to mount: " << path_rules::printable(virtualPath);
        return false;
    }
    std::string server;
    std::string share;
    std::string inside;
    networkManager->parsePath(path, virtualPath, server, share, inside);
    if (share.empty()) return false;
    std::string mountPath = "//" + server + "/" + share;
    networkManager->mapShare(server, share, inside, mountPath);
    // Copied after mapShare has run and before inside is appended, so that confine compares the
    // full path with the mount point and not with itself.
    const std::string mountPoint = mountPath;
    if (!inside.empty()) mountPath += "/" + inside;
    // A link inside the mount leads no further than a local share's would.
    confine(Mapped{File(mountPath), mountPoint}, virtualPath);
    // Assigned last: if confine throws, the caller's location is unchanged.
    location = File(mountPath);
    return true;
}

std::vector<std::string> FileResourceHandler::getServerNames() {
    std::vector<std::string> names;
    if (!networkManager) return names;
    SMBServerList servers;
    networkManager->getCachedServers(servers);
    for (int64_t i = 0; i < servers.count(); ++i) names.push_back(servers.get(i).getName());
    return names;
}

// devicePath receives the location before mounting, localPath the mounted one or nothing. The
// result says whether a mount was used, so false also covers ordinary local files. For the virtual
// root both outputs keep their old values.
bool FileResourceHandler::resolvePath(const std::string& path, std::string& devicePath,
                                      std::string& localPath, PathAccess access) {
    if (sharesMode && isVirtualRoot(path)) return false;
    File mapped = mapVirtualPathRescan(path);
    devicePath = mapped.getPath();
    localPath.clear();
    const bool mounted = mapNetworkPath(mapped, path);
    if (mounted) localPath = mapped.getPath();

    const std::string local = mounted ? localPath : devicePath;
    // Locations that are still remote have no local path for the rules below to test.
    if (!mounted && !isLocalLocation(local)) return false;
    refuseBlockedPath(local, path);
    if (access == PathAccess::Read && smbManager && !smbManager->canRead(path, local))
        throw file_access_exception(ACCESS_DENIED + path_rules::printable(path));
    return mounted;
}

void FileResourceHandler::refuseBlockedPath(const std::string& local, const std::string& path) {
    // A link into a blocked folder is as blocked as the folder.
    const CfgSettings& settings = *DataHandler::getSettings();
    // An empty target means the path could not be resolved; then the path as written is the one
    // tested.
    const std::string target = path_rules::resolved(local);
    if (settings.isBlockedPath(local) || (!target.empty() && settings.isBlockedPath(target))) {
        ZLOG_WARNING << "Blocked path refused: " << path_rules::printable(local);
        throw file_not_found_exception(NOT_FOUND + path_rules::printable(path));
    }
}

// Runs of slashes count as one separator. In shares mode "/Music/" has one component and is a
// root, "/Music/a" has two and is not; otherwise just a path without components qualifies.
bool FileResourceHandler::namesShareRoot(const std::string& path) const {
    size_t components = 0;
    size_t at = path.find_first_not_of("/\\");
    while (at != std::string::npos) {
        ++components;
        const size_t end = path.find_first_of("/\\", at);
        at = end == std::string::npos ? end : path.find_first_not_of("/\\", end);
    }
    return components <= (sharesMode ? 1u : 0u);
}

void FileResourceHandler::refreshServers() {
    if (shares) shares->refreshServers();
}

network_not_mounted FileResourceHandler::notMounted(const std::string& path) {
    return network_not_mounted(NOT_MOUNTED_TEXT + path);
}

// A false result alone is no error, since local, UPnP and report locations give it too. Only a
// location that still has the network prefix is refused, including the bare prefix.
void FileResourceHandler::mapNetworkPathForChange(File& location, const std::string& virtualPath) {
    if (!mapNetworkPath(location, virtualPath) && startsWith(location.getPath(), local_config::NETWORK_PREFIX))
        throw notMounted(virtualPath);
}

}  // namespace tov_shared
