/*
 * Searches the given roots for names containing an expression and hands the results out in
 * batches. start() launches process(), which sends each root to the local, network or UPnP walk.
 * These pass candidates to processEntry(), which filters them and puts the survivors in pending;
 * hits from a server-side UPnP search go there directly. update() drains pending under resultMtx,
 * which also guards the delivered count. The active paths and rootPath tell processEntry() how a
 * real path maps to a virtual one, so they must be set before a branch is walked. Setting closed
 * ends the walk early.
 */
#include "search/Search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <exception>
#include <stdexcept>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "network/INetworkManager.h"
#include "search/SearchManager.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/IResourceListener.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {

namespace {

// Folds byte by byte. The cast to unsigned char matters: tolower is undefined for negative values,
// which bytes above 127 become where char is signed.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A text shorter than the prefix compares unequal, so it needs no length check of its own.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string lastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// lastUpdate starts one full spacing in the past so that the first update() answers without
// waiting. The expression is lowered once here because matches() runs for nearly every entry met.
Search::Search(SearchManager* manager, IResourceListener* resources, const SearchStartParams& params,
               const std::vector<std::string>& roots)
    : manager(manager),
      resources(resources),
      params(params),
      paths(params.getPaths()),
      roots(roots),
      lowerExpression(lowered(params.getExpression())),
      lastUpdate(Clock::now() - UPDATE_SPACING),
      lastActivity(Clock::now()) {}

// The lock is released before the join because process() takes stateMtx to set finished; joining
// while holding it would deadlock.
Search::~Search() {
    {
        std::lock_guard<std::mutex> state(stateMtx);
        closed = true;
        stateCv.notify_all();
    }
    walk.joinAll();
}

void Search::start() {
    if (!walk.start([this] { process(); })) throw std::logic_error("Search already joined");
}

void Search::join() { walk.joinAll(); }

// Only construction and update() move this time. Progress of the walk does not count as activity.
Search::Clock::time_point Search::getLastActivity() {
    std::lock_guard<std::mutex> lock(resultMtx);
    return lastActivity;
}

// Body of the walk. roots and paths are matched by index, and a root that fails is logged and
// skipped so the remaining ones are still searched. finished is set at the end whether the walk
// ran out, hit the limit or was closed.
void Search::process() {
    ZLOG_INFO << "Search started: " << params;
    for (size_t i = 0; i < roots.size() && !closed; ++i) {
        activeNormalized = roots[i];
        activeVirtual = i < paths.size() ? paths[i] : std::string();
        rootPath = activeNormalized;
        activeUPnP = startsWithNoCase(activeNormalized, "upnp://");
        ZLOG_INFO << "Searching path: virtual: " << activeVirtual << ", normalized: " << activeNormalized;
        std::string devicePath, localPath;
        bool mapped = false;
        try {
            mapped = resources->resolvePath(activeVirtual, devicePath, localPath, PathAccess::Read);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error while resolving search path: " << activeVirtual << ", " << e.what();
            continue;
        }
        if (mapped) {
            // Both move to the local path: processEntry() strips activeNormalized from what it
            // finds and refuses rootPath itself as a result.
            activeNormalized = rootPath = localPath;
            searchMapped(localPath, "");
        } else if (startsWith(activeNormalized, "smb://")) {
            try {
                INetworkManager* const network = manager->getNetworkManager();
                if (!network) throw std::logic_error("No network manager is set");
                const LightResourceInfo record = network->getInfo(activeNormalized, activeVirtual);
                searchNetwork(network, record, activeNormalized, activeVirtual, false);
            } catch (const std::exception& e) {
                ZLOG_WARNING << "Error while processing search network file: normalized path=" << activeNormalized
                             << ", virtual path=" << activeVirtual << ", " << e.what();
            }
        } else if (startsWith(activeNormalized, "upnp://")) {
            try {
                searchMedia();
            } catch (const std::exception& e) {
                ZLOG_WARNING << "Error while processing search upnp media file: normalized path=" << activeNormalized
                             << ", virtual path=" << activeVirtual << ", " << e.what();
            }
        } else {
            searchLocal(roots[i], DT_UNKNOWN, false, "");
        }
    }
    ZLOG_INFO << "Search complete: " << params;
    std::lock_guard<std::mutex> state(stateMtx);
    finished = true;
    stateCv.notify_all();
}

// Depth-first walk of one entry. test is false for a starting folder that must not become a result
// itself; children are always tested. A tag is the name the entry is shown under, and it is not
// passed down to children.
void Search::searchLocal(const std::string& path, unsigned char type, bool test, const std::string& tag) {
    if (closed || isLimitReached()) return;
    if (tag.empty()) {
        // Dot entries are left out along with everything below them, as "/a/.git" is. An entry
        // with a tag skips this check, since it is known by another name. Without a slash, npos +
        // 1 wraps to 0 and the first character is tested.
        const size_t slash = path.find_last_of('/');
        if (path.size() > slash + 1 && path[slash + 1] == '.') return;
    }
    // Starting paths come in without a type, and some file systems report DT_UNKNOWN from readdir
    // as well.
    if (type == DT_UNKNOWN) {
        struct stat st;
        // An entry whose type cannot be read is left out.
        if (::lstat(path.c_str(), &st) != 0) return;
        type = IFTODT(st.st_mode);
    }
    if (type == DT_LNK) {
        // Folder links are not followed; a link counts as the regular file
        // it leads to, or not at all.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    } else if (type != DT_REG && type != DT_DIR) {
        return;  // FIFOs, sockets and devices, which listings leave out too
    }
    // Most entries do not match: they are tested before a record is made.
    if (test && matches(path, tag)) processEntry(path, LightResourceInfo(), tag, false);
    if (type != DT_DIR) return;
    DIR* const dir = ::opendir(path.c_str());
    if (!dir) return;
    std::string child = path;
    if (child.empty() || child.back() != '/') child += '/';
    // One buffer serves all children: with "/data/" base is 6, and each name is appended after
    // cutting back to those 6 characters. The directory stays open during the recursion, so every
    // level of depth holds a descriptor.
    const size_t base = child.size();
    while (!closed) {
        const dirent* const entry = ::readdir(dir);
        if (!entry) break;
        const char* const name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        child.resize(base);
        child += name;
        searchLocal(child, entry->d_type, true, "");
    }
    ::closedir(dir);
}

void Search::searchMapped(const std::string& path, const std::string& tag) {
    searchLocal(path, DT_UNKNOWN, true, tag);
}

// Walks a network folder, switching to the local walk for children mapped to a local path. An
// exception ends only this branch, because it is caught here and the caller goes on with the next
// sibling.
void Search::searchNetwork(INetworkManager* network, const LightResourceInfo& record, const std::string& normalized,
                           const std::string& virtualPath, bool test) {
    if (closed || isLimitReached()) return;
    try {
        if (test) processEntry(normalized, record, "", false);
        if (!record.isTraversable()) return;
        std::vector<LightResourceInfo> children;
        const std::vector<std::string> names = network->getChildren(normalized, virtualPath, children);
        for (size_t i = 0; i < children.size() && !closed; ++i) {
            const std::string name = i < names.size() ? names[i] : lastComponent(children[i].getName());
            const std::string childVirtual = virtualPath + "/" + name;
            std::string devicePath, localPath;
            bool mapped = false;
            try {
                mapped = resources->resolvePath(childVirtual, devicePath, localPath, PathAccess::Read);
            } catch (const std::exception&) {
                continue;  // blocked or hidden from the account: neither a result nor walked
            }
            if (mapped) {
                // processEntry() builds virtual paths from the active pair, so it points at the
                // mapped folder during the local walk and is put back for the network siblings
                // that follow. rootPath stays as it is, which lets the mapped folder itself be a
                // result.
                const std::string savedNormalized = activeNormalized, savedVirtual = activeVirtual;
                activeNormalized = localPath;
                activeVirtual = childVirtual;
                searchMapped(localPath, name);
                activeNormalized = savedNormalized;
                activeVirtual = savedVirtual;
            } else {
                searchNetwork(network, children[i], normalized + "/" + name, childVirtual, true);
            }
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error while processing network search file: " << record << ", " << e.what();
    }
}

// Lets the server search where it can, and otherwise browses the tree and matches titles here.
void Search::searchMedia() {
    const ContentInterface& media = UPNPManager::getInstance()->getContentInterface();
    if (!media.isSearchable(activeNormalized)) {
        // A server's own root is no object the server describes.
        if (media.parsePath(activeNormalized).size() == 1)
            walkMedia(media, activeNormalized);
        else
            searchUPnP(media, media.getInfo(activeNormalized), activeNormalized, false, "");
        return;
    }
    std::string criterion = "dc:title contains \"";
    // Quotes and backslashes are escaped so they cannot end the quoted value early: a"b becomes
    // a\"b.
    for (const char c : params.getExpression()) {
        if (c == '"' || c == '\\') criterion += '\\';
        criterion += c;
    }
    criterion += '"';
    int64_t total = 0;
    // These hits bypass processEntry(), so neither matches() nor the shared limit is applied to
    // them; the count asked of the server is what bounds them. The lock is taken per hit, after
    // the slow request is over.
    const std::list<UPNPFile> hits = media.search(activeNormalized, 0, static_cast<int64_t>(params.getMaxEntries()), total, criterion);
    const std::vector<std::string> names = media.buildPaths(activeNormalized, activeVirtual, hits);
    size_t i = 0;
    for (const UPNPFile& hit : hits) {
        LightResourceInfo record = hit.toResourceInfo(FileResourceHandler::THUMBNAILS_ALL);
        record.setName(i < names.size() ? names[i] : std::string());
        record.setSecurity(resources->getSecurity());
        ++i;
        std::lock_guard<std::mutex> lock(resultMtx);
        pending.push_back(std::move(record));
    }
}

// Recurses together with walkMedia(): this handles one object, that one the children of a
// container.
void Search::searchUPnP(const ContentInterface& media, const UPNPFile& object, const std::string& normalized,
                        bool test, const std::string& tag) {
    if (closed || isLimitReached()) return;
    // A failing branch (its server gone, say) ends there; its siblings go on.
    try {
        if (test) {
            LightResourceInfo record = object.toResourceInfo(FileResourceHandler::THUMBNAILS_ALL);
            record.setSecurity(resources->getSecurity());
            processEntry(normalized, std::move(record), tag, false);
        }
        if (object.isContainer()) walkMedia(media, normalized);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error while processing UPNP media file: " << object << ", " << e.what();
    }
}

void Search::walkMedia(const ContentInterface& media, const std::string& normalized) {
    int64_t start = 0, count = 0, total = 0;
    do {
        const std::list<UPNPFile> page = media.browse(normalized, start, MEDIA_PAGE, total);
        for (const UPNPFile& child : page) {
            if (closed) return;
            // The path is built from object IDs, so the title goes along as the tag to be matched
            // and shown.
            searchUPnP(media, child, normalized + "/" + child.getID(), true, child.getTitle());
        }
        start += MEDIA_PAGE;
        count += static_cast<int64_t>(page.size());
        // A server that pages short of its total would loop forever.
        if (page.empty()) break;
    } while (count < total && !closed);
}

// Final gate for walked entries. add skips only the name match; the other checks still apply.
// resultMtx is held from the limit check to the push, so the count cannot change in between, and
// update() waits meanwhile. Exceptions drop the entry and let the walk go on.
void Search::processEntry(const std::string& path, LightResourceInfo record, const std::string& tag, bool add) {
    if (!add && !matches(path, tag)) return;
    std::lock_guard<std::mutex> lock(resultMtx);
    if (limitReachedLocked() || closed) return;
    ZLOG_TRACE << (add ? "Adding" : "Testing") << " search file: virtual tag=" << tag << ", path=" << path
               << " for pattern=" << params.getExpression() << ", active normalized path=" << activeNormalized
               << ", active virtual path=" << activeVirtual;
    try {
        if (path == rootPath) {
            ZLOG_WARNING << "Blocking addition of the root search path from results: " << path;
            return;
        }
        if (!startsWith(path, activeNormalized)) {
            ZLOG_WARNING << "Sanity check during search failed: " << path << " does not start with "
                         << activeNormalized;
            return;
        }
        // With activeNormalized "/srv/data" and activeVirtual "/Docs", "/srv/data/a/b.txt" leaves
        // "/a/b.txt" and becomes "/Docs/a/b.txt". A slash is put in when activeNormalized ends
        // with one and so took it away.
        std::string rest = path.substr(activeNormalized.size());
        if (!rest.empty() && rest[0] != '/') rest.insert(0, "/");
        const std::string virtualPath = activeVirtual + rest;
        // Results leave out what a listing leaves out: blocked paths and
        // entries the Samba rules hide from the account.
        std::string devicePath, localPath;
        try {
            // Called for its exception alone; the resolved paths are not used.
            resources->resolvePath(virtualPath, devicePath, localPath, PathAccess::Read);
        } catch (const std::exception& e) {
            ZLOG_DEBUG1 << "Search entry left out: " << virtualPath << ", " << e.what();
            return;
        }
        // A zero modification time marks a record that still has to be filled in. UPnP records are
        // kept as the server gave them.
        if (!activeUPnP && record.getDateLastModified() == 0) record = describe(virtualPath, path);
        record.setName(virtualPath);
        record.setNameDisplay(tag);
        ZLOG_INFO << "Search result added: " << path << " as " << record;
        pending.push_back(std::move(record));
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error processing search entry: " << path << ", " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Error processing search entry: " << path;
    }
}

// Looks for the expression in the last path component or the tag, ignoring case: "Rep" finds
// "/x/Report.pdf" but not "/reports/a.txt". An empty expression matches everything.
bool Search::matches(const std::string& path, const std::string& tag) const {
    // No lock: the expression never changes.
    return lowered(lastComponent(path)).find(lowerExpression) != std::string::npos ||
           lowered(tag).find(lowerExpression) != std::string::npos;
}

// Asks the resource layer first and falls back to the file's own attributes. If both fail it
// throws, and processEntry() leaves the entry out.
LightResourceInfo Search::describe(const std::string& virtualPath, const std::string& path) {
    try {
        return resources->getVirtualInfo(virtualPath, false, false);
    } catch (const std::exception& e) {
        ZLOG_DEBUG1 << "Describing search result from its file: " << virtualPath << ", " << e.what();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw general_file_exception("Unable to read search result: " + path);
    LightResourceInfo record;
    record.setTraversable(S_ISDIR(st.st_mode));
    record.setSize(S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size));
    // Milliseconds since the epoch: 1700000000 s and 250000000 ns give 1700000000250.
    record.setDateLastModified(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    record.setSecurity(resources->getSecurity());
    return record;
}

// The caller must hold resultMtx. Delivered results count too, so draining pending does not make
// room for more: with a maximum of 100, 60 delivered and 40 pending is full.
bool Search::limitReachedLocked() const {
    return delivered + pending.size() >= static_cast<uint64_t>(params.getMaxEntries());
}

// Takes resultMtx itself, so code already holding it must use limitReachedLocked() instead.
bool Search::isLimitReached() {
    std::lock_guard<std::mutex> lock(resultMtx);
    return limitReachedLocked();
}

// Returns the results gathered since the last call, spacing calls out by waiting. updateMtx keeps
// a second caller out for the whole call, wait included. A search closed beforehand throws, but
// one closed during the wait still returns what is pending.
SearchUpdateResponse Search::update() {
    std::lock_guard<std::mutex> serial(updateMtx);
    Clock::duration elapsed;
    {
        std::lock_guard<std::mutex> lock(resultMtx);
        if (closed) throw search_exception("Update attempted on closed search: " + std::to_string(params.getSearchID()));
        elapsed = Clock::now() - lastUpdate;
        lastActivity = Clock::now();
    }
    if (elapsed < UPDATE_SPACING) {
        // Counts from the previous update: after 400 ms the wait is 1100 ms. resultMtx is not held
        // here, so the walk keeps adding results.
        const auto wait = std::chrono::milliseconds(1500 - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        ZLOG_INFO << "Sleeping search update thread for " << wait.count() << " ms";
        const Clock::time_point before = Clock::now();
        {
            // A close cuts the wait short.
            std::unique_lock<std::mutex> state(stateMtx);
            stateCv.wait_for(state, wait, [this] { return closed.load(); });
        }
        ZLOG_INFO << "Slept search update request for "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count() << " ms";
    }
    std::lock_guard<std::mutex> lock(resultMtx);
    lastUpdate = lastActivity = Clock::now();
    // Read finished first: every result of a finished walk is already pending.
    const bool walkDone = finished;
    const bool complete = walkDone || limitReachedLocked();
    const SearchUpdateResponse response(pending, static_cast<int32_t>(pending.size()), complete);
    ZLOG_INFO << "Updating search " << params.getSearchID() << " with " << pending.size()
              << " entries, complete=" << (complete ? 1 : 0);
    // Both steps share one lock, so the walk never sees the total drop between them.
    delivered += pending.size();
    pending.clear();
    if (complete) drained = true;
    return response;
}

// Only signals the walk to stop; joining is left to join() and the destructor. stateMtx keeps a
// waiting update() from missing the wake-up, and resultMtx ensures processEntry() adds nothing
// once this returns. Code needing both must lock them in this order.
void Search::close() {
    std::lock_guard<std::mutex> state(stateMtx);
    std::lock_guard<std::mutex> lock(resultMtx);
    if (closed) {
        ZLOG_ERROR << "Attempt to close search that has already been closed: " << this;
        return;
    }
    closed = true;
    stateCv.notify_all();
}

}  // namespace tov_shared
