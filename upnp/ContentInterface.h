// The front of the "upnp://" tree for the resource layer: paths of the form
// "upnp://<server>/<object id>/<object id>/...", mapped onto the server's
// ContentService; the virtual paths of search hits; media items fetched
// into local files. No state; every failure of its own is an upnp_exception.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ContentService.h"
#include "UPNPFile.h"

namespace tov_shared {

class ContentInterface {
public:
    using Path = std::vector<std::string>;

    // Most parents followed upward for one hit.
    static constexpr std::size_t MAX_PATH_DEPTH = 256;

    // friendlyNames of the active servers, in discovery order.
    std::vector<std::string> getServerNames() const;
    // Components after "upnp://" (exact prefix), cut at "/" and trimmed,
    // empty ones dropped; the server name first. Throws on no component.
    Path parsePath(std::string path) const;
    Path splitPath(std::string text) const;
    // The named server's ContentService, kept alive while held.
    std::shared_ptr<ContentService> findService(std::string name) const;

    std::list<UPNPFile> browse(std::string path, int64_t start, int64_t count, int64_t& total) const;
    std::list<UPNPFile> getChildren(std::string path, int64_t start, int64_t count, int64_t& total) const;
    std::list<UPNPFile> search(std::string path, int64_t start, int64_t count, int64_t& total,
                               std::string criteria) const;
    bool isSearchable(std::string path) const;
    UPNPFile getInfo(std::string path) const;
    UPNPFile getChildByName(std::string path) const;

    // One virtual path per hit, in order: "/", the base's first component,
    // "/", the server, then the ids from the topmost resolved container down
    // to the hit. Each parent is searched for once per call.
    std::vector<std::string> buildPaths(std::string path, std::string base, const std::list<UPNPFile>& hits) const;

    // Fetches the item's first resource into localPath: written in a private
    // 0700 folder beside it and moved into place when whole. False when the
    // fetch failed (localPath is then untouched).
    bool transferMedia(std::string mediaPath, std::string localPath) const;

private:
    struct Target {
        std::shared_ptr<ContentService> service;
        Path rest;
    };
    Target resolve(const std::string& path) const;
};

}  // namespace tov_shared
