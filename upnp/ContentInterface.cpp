/*
 * Turns slash-separated UPnP paths into a content service plus the ids below it, and runs
 * browsing, searching, lookups and downloads on that service. A path loses its prefix, is split,
 * and its first component selects the server; the remaining components go to the service as they
 * are. Search hits can be turned back into paths by walking up their parent ids. A malformed path
 * or unknown server ends in upnp_exception, while a failed download is reported as false.
 */
#include "ContentInterface.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <locale>
#include <map>
#include <set>

#include "UPNPManager.h"
#include "UPNPTarget.h"
#include "common/Exceptions.h"
#include "common/SimpleHTTPReader.h"
#include "common/ZLog.h"
#include "common/local_config.h"

namespace tov_shared {

std::vector<std::string> ContentInterface::getServerNames() const {
    std::vector<std::string> names;
    for (const auto& device : UPNPManager::getInstance()->getActiveServers()) names.push_back(device->getFriendlyName());
    return names;
}

// Empty pieces are dropped after trimming, so "a// b /" gives "a" and "b". A trailing slash leaves
// start equal to the text's size, where substr is still valid and yields an empty piece.
ContentInterface::Path ContentInterface::splitPath(std::string text) const {
    Path components;
    const std::locale locale;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        std::string piece = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        boost::algorithm::trim(piece, locale);
        if (!piece.empty()) components.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return components;
}

// Guarantees at least one component, which callers rely on when they take front() without a check.
// A prefix with nothing but slashes or blanks after it throws.
ContentInterface::Path ContentInterface::parsePath(std::string path) const {
    if (path.compare(0, local_config::UPNP_PREFIX.size(), local_config::UPNP_PREFIX) != 0)
        throw upnp_exception("Invalid UPnP path: " + path);
    const std::string rest = path.substr(local_config::UPNP_PREFIX.size());
    Path components = splitPath(rest);
    if (components.empty()) throw upnp_exception("Invalid UPnP path: " + rest);
    return components;
}

// Never returns null: an unknown name throws, so callers dereference the result directly.
std::shared_ptr<ContentService> ContentInterface::findService(std::string name) const {
    auto service = UPNPManager::getInstance()->findContentService(name);
    if (!service) throw upnp_exception("Invalid UPnP path root: " + name);
    ZLOG_INFO << "UPnP service found for " << name << ": " << *service;
    return service;
}

ContentInterface::Target ContentInterface::resolve(const std::string& path) const {
    Path components = parsePath(path);
    // A path naming only the server leaves the second part empty.
    Target target{findService(components.front()), Path(components.begin() + 1, components.end())};
    return target;
}

std::list<UPNPFile> ContentInterface::browse(std::string path, int64_t start, int64_t count, int64_t& total) const {
    const Target target = resolve(path);
    return target.service->browse(target.rest, start, count, total);
}

std::list<UPNPFile> ContentInterface::getChildren(std::string path, int64_t start, int64_t count,
                                                  int64_t& total) const {
    const Target target = resolve(path);
    return target.service->getChildren(target.rest, start, count, total);
}

std::list<UPNPFile> ContentInterface::search(std::string path, int64_t start, int64_t count, int64_t& total,
                                             std::string criteria) const {
    const Target target = resolve(path);
    return target.service->search(target.rest, start, count, total, criteria);
}

bool ContentInterface::isSearchable(std::string path) const { return resolve(path).service->isSearchable(); }

UPNPFile ContentInterface::getInfo(std::string path) const {
    const Target target = resolve(path);
    return target.service->getChildByID(target.rest);
}

UPNPFile ContentInterface::getChildByName(std::string path) const {
    const Target target = resolve(path);
    return target.service->getChildByName(target.rest);
}

// Climbs from a hit through its parents, collecting ids leaf first, then writes them in reverse. A
// hit "64$1" whose parent "64" has parent "0" becomes "/server/64/64$1", with the first component
// of base, if there is one, put in front.
std::vector<std::string> ContentInterface::buildPaths(std::string path, std::string base,
                                                      const std::list<UPNPFile>& hits) const {
    const Path components = parsePath(path);
    const Path baseComponents = splitPath(base);
    // Looked up before the loop, so an unknown server throws even when there are no hits.
    const std::shared_ptr<ContentService> service = findService(components.front());
    const std::string& server = components.front();

    // Shared by the hits of one call, so siblings cost one search for their common parent; the set
    // of seen ids below starts anew for each hit.
    std::map<std::string, UPNPFile> parents;
    std::vector<std::string> paths;
    for (const auto& hit : hits) {
        std::vector<std::string> ids;
        std::set<std::string> seen;
        UPNPFile current = hit;
        for (;;) {
            ids.push_back(current.getID());
            seen.insert(current.getID());
            const std::string parent = current.getParentID();
            // "0" is the root container's id in UPnP; it is left out of the path.
            if (parent == "0") break;
            // A server whose parents lead back to an id met before, or too
            // deep, ends the walk there.
            if (seen.count(parent) || ids.size() >= MAX_PATH_DEPTH) break;
            const auto stored = parents.find(parent);
            if (stored != parents.end()) {
                ZLOG_TRACE << "buildPaths, using stored results for: " << parent;
                if (stored->second.getTitle().empty()) {
                    ids.push_back(parent);
                    break;
                }
                current = stored->second;
                continue;
            }
            int64_t total = 0;
            // Asks from the root for the object with this id. Only a single match is followed
            // further up.
            const auto found = service->search(Path{"0"}, 0, 100, total, ContentService::idCriteria(parent));
            if (found.size() == 1) {
                parents[parent] = found.front();
                current = found.front();
                continue;
            }
            // Remembers a parent that was not found, so that later hits stop at the empty-title
            // check instead of searching again. Several matches are not remembered.
            if (found.empty()) parents[parent] = UPNPFile();
            // The unresolved parent's id still goes into the path, which then starts there and
            // lacks the higher ancestors.
            ids.push_back(parent);
            break;
        }
        std::string text;
        if (!baseComponents.empty()) text += "/" + baseComponents.front();
        text += "/" + server;
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) text += "/" + *it;
        ZLOG_TRACE << "buildPaths, path constructed: " << text;
        paths.push_back(text);
    }
    return paths;
}

namespace {

// A fresh 0700 folder beside the target, removed with what it holds.
class PrivateFolder {
public:
    // Being in the target's own directory lets the later rename stay within one filesystem, as
    // rename requires. "a/b" gives "a", "/b" keeps "/", and a bare "b" uses ".".
    explicit PrivateFolder(const std::string& target) {
        const std::size_t slash = target.rfind('/');
        std::string pattern = (slash == std::string::npos ? std::string(".") : target.substr(0, slash == 0 ? 1 : slash));
        pattern += "/.upnp-media-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // mkdtemp overwrites the X's in place, hence the writable, terminated buffer. On failure
        // path stays empty, and made() reports that.
        if (::mkdtemp(buffer.data())) path = buffer.data();
    }
    // The file goes first because rmdir needs an empty folder. After a successful rename the
    // unlink finds nothing, and its error is ignored.
    ~PrivateFolder() {
        if (path.empty()) return;
        ::unlink(file().c_str());
        ::rmdir(path.c_str());
    }
    // A copy's destructor would delete the folder while the original still uses it.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    bool made() const { return !path.empty(); }
    std::string file() const { return path + "/media"; }

private:
    std::string path;
};

}  // namespace

// Throws when the path does not resolve or the item has no URL; later failures return false. The
// local path is touched only by the final rename, so a failed download leaves an existing file
// there intact.
bool ContentInterface::transferMedia(std::string mediaPath, std::string localPath) const {
    ZLOG_INFO << "Transfer media requested: media path=" << mediaPath << ", local path=" << localPath;
    const Target target = resolve(mediaPath);
    const UPNPFile file = target.service->getChildByID(target.rest);
    const std::string url = file.getPrimaryURL();
    ZLOG_INFO << "Transfer media to local file requested: media path=" << mediaPath << ", resolved media url=" << url;
    if (url.empty()) throw upnp_exception("Primary media URL not found: " + mediaPath);

    URL media;
    try {
        media = URL(url);
    } catch (const std::exception&) {
        ZLOG_WARNING << "Transfer media: media URL not read: " << url;
        return false;
    }
    // The media URL is the server's word: it must stay on the device's host.
    if (!UPNPTarget::isOnHost(media, target.service->getBase())) {
        ZLOG_WARNING << "Transfer media: media URL not on the device's host, not fetched: " << media;
        return false;
    }
    // Declared before the reader and so destroyed after it; the returns below also remove a
    // partial download.
    PrivateFolder folder(localPath);
    if (!folder.made()) {
        ZLOG_WARNING << "Transfer media: unable to make a private folder beside " << localPath;
        return false;
    }
    SimpleHTTPReader reader(media, {});
    reader.setOutputFile(folder.file());
    if (!reader.read("")) return false;
    // Replaces an existing file in one step, so the local path never shows half-written media.
    if (std::rename(folder.file().c_str(), localPath.c_str()) != 0) {
        ZLOG_WARNING << "Transfer media: unable to move the media into " << localPath;
        return false;
    }
    return true;
}

}  // namespace tov_shared
