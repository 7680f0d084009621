/*
 * Keeps the earlier contents of files as revision files and records them per path, newest first. A
 * new revision is made by copying the current file, the head, into the store and only then
 * entering it in the path's list. The table hands out copies of its lists, so a change is made on
 * a copy and takes effect when replace puts it back. A list's uid belongs to the head, and each
 * revision carries the uid its content had while it was the head. No lock is taken on lists or
 * tables here.
 */
#include "revision/RevisionList.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/RegularFile.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "revision/RevisionManager.h"

namespace tov_shared {

// A name that isn't found gives a default Revision; hasRevision tells the two cases apart.
Revision RevisionList::findRevision(const std::string& name) const {
    for (const Revision& revision : revisions) {
        if (revision.getName() == name) return revision;
    }
    return Revision();
}

bool RevisionList::hasRevision(const std::string& name) const {
    for (const Revision& revision : revisions) {
        if (revision.getName() == name) return true;
    }
    return false;
}

// Keeps names unique within a list, which removeRevision relies on when it stops at the first
// match.
bool RevisionList::addRevision(const Revision& revision) {
    if (hasRevision(revision.getName())) return false;
    revisions.push_back(revision);
    return true;
}

void RevisionList::removeRevision(const std::string& name) {
    for (auto it = revisions.begin(); it != revisions.end(); ++it) {
        if (it->getName() == name) {
            revisions.erase(it);
            return;
        }
    }
    throw revision_exception("Revision reference not found: " + name);
}

// The copy is made first: if keepHead throws, the list and its uid are unchanged.
void RevisionList::createRevision(const std::string& headPath, const std::string& newUid, std::string& name,
                                  User* reader, RevisionFiles* files) {
    const Revision kept = keepHead(headPath, reader, files);
    addNewest(kept, newUid);
    name = kept.getName();
}

// Copies the head into a revision file and describes it, without touching any list. Throws if the
// head is missing, is a directory or can't be read.
Revision RevisionList::keepHead(const std::string& headPath, User* reader, RevisionFiles* files) {
    int fd = -1;
    int error = 0;
    {
        const ScopedIdentity thread;
        // Only the open runs as the reader. Access is checked when a file is opened, so the later
        // reads through the descriptor need no further right to the path.
        if (reader) reader->impersonateChecked();
        fd = openRegularFile(headPath, O_RDONLY, true);
        // Saved inside the block, because leaving it may run system calls that overwrite errno.
        error = errno;
    }
    if (fd < 0) {
        if (error == ENOENT || error == ENOTDIR)
            throw revision_exception("Revision head file does not exist: " + headPath);
        if (error == EISDIR) throw revision_exception("Revision head directories are not supported: " + headPath);
        if (error == EACCES || error == EPERM)
            throw network_authentication_exception(std::string("createRevision() file error: ") + std::strerror(error));
        throw revision_exception("Revision head file cannot be read: " + headPath);
    }
    const Descriptor head(fd);
    struct stat status {};
    // Asks the descriptor and not the path, so size and time belong to the file that was opened
    // even if another one has taken its name since.
    if (::fstat(head.fd, &status) != 0)
        throw revision_exception("Revision head file cannot be read: " + headPath);
    // The revision is the head as checked here: what is written to it
    // meanwhile is not kept, and the room is that of its data.
    const std::vector<DataRange> ranges = dataRanges(head.fd, status.st_size);
    RevisionFiles& store = files ? *files : *RevisionManager::getInstance();
    // The reservation is given back on both ways out: after a complete copy, and after a failed
    // one once the partial file has been removed.
    const std::string kept = store.reserveRevisionFile(ranges, headPath, reader);
    try {
        copyRangesFromDescriptor(head.fd, kept, status.st_size, ranges, [&] { store.copyBegins(headPath); });
    } catch (...) {
        File(kept).remove(false);
        store.releaseRevisionFile(kept);
        throw;
    }
    store.releaseRevisionFile(kept);
    // Seconds become milliseconds, so 1700000000 is stored as 1700000000000; the cast comes first
    // so that the product is computed in 64 bits. The uid stays empty until addNewest fills it in.
    return Revision(File(kept).getName(), static_cast<int64_t>(status.st_mtime) * 1000,
                    static_cast<uint64_t>(status.st_size), "");
}

void RevisionList::addNewest(const Revision& kept, const std::string& newUid) {
    // The old uid goes to the revision before the new one replaces it. With uid A and newUid B,
    // the kept content is marked A and the head B; in the other order both would be B.
    revisions.push_front(Revision(kept.getName(), kept.getDate(), kept.getSize(), uid));
    uid = newUid;
}

void RevisionList::mergeFrom(const RevisionList& other) {
    // On equal names this list's revision stays and the other's is dropped.
    for (const Revision& revision : other.revisions) addRevision(revision);
    // Newest first, because restoreHead takes the front as the latest revision. The sort is
    // stable, so on equal dates this list's own revisions stay ahead of the added ones.
    revisions.sort([](const Revision& a, const Revision& b) { return a.getDate() > b.getDate(); });
    if (uid.empty()) uid = other.uid;
}

// Returns a copy, so changing it leaves the table alone. An unknown path gives a default list,
// which callers recognise by isValid.
RevisionList RevisionTable::find(const std::string& path) const {
    for (const RevisionList& list : entries) {
        if (list.getPath() == path) return list;
    }
    return RevisionList();
}

bool RevisionTable::contains(const std::string& path) const { return find(path).isValid(); }

bool RevisionTable::add(const RevisionList& list) {
    if (contains(list.getPath())) return false;
    entries.push_back(list);
    return true;
}

bool RevisionTable::erase(const std::string& path) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->getPath() == path) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

bool RevisionTable::isRevisionName(const std::string& text) const {
    const std::string::size_type slash = text.find_last_of('/');
    // Only the part after the last slash counts: "a/b/x" is looked up as "x", and "a/" leaves
    // nothing and is no revision name.
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last.empty()) return false;
    for (const RevisionList& list : entries) {
        if (list.hasRevision(last)) return true;
    }
    return false;
}

RevisionFiles& RevisionTable::fileNames() { return files ? *files : *RevisionManager::getInstance(); }

void RevisionTable::replace(const RevisionList& list) {
    // Needed because add refuses a path that is already present. A path not in the table is no
    // error, so replace also enters new lists.
    erase(list.getPath());
    add(list);
}

void RevisionTable::addRevisionEntry(const std::string& path, const std::string& uid, std::string& name,
                                     User* reader) {
    // Comes before any change to the table, so a failed copy leaves the history as it was.
    const Revision kept = RevisionList::keepHead(path, reader, &fileNames());
    addKeptRevision(path, uid, kept);
    name = kept.getName();
}

void RevisionTable::addKeptRevision(const std::string& path, const std::string& uid, const Revision& kept) {
    RevisionList list = find(path);
    if (list.isValid()) {
        ZLOG_INFO << "Extending existing revision entry: " << path;
    } else {
        ZLOG_INFO << "Adding new revision entry: " << path;
        // The uid starts empty, so the first revision of a path carries no creator.
        list = RevisionList(path, "");
    }
    list.addNewest(kept, uid);
    replace(list);
}

void RevisionTable::deleteRevision(const std::string& path, const std::string& name, bool deleteFile) {
    RevisionList list = find(path);
    if (!list.isValid()) throw revision_exception("Revision entry does not exist for: " + path);
    list.removeRevision(name);
    // The entry is dropped before the file, so the table never names a revision whose file has
    // already been deleted.
    replace(list);
    if (deleteFile) {
        const std::string file = fileNames().revisionFile(name);
        ZLOG_INFO << "Deleting revision file: " << file;
        if (File(file).exists()) File(file).remove(true);
    }
}

void RevisionTable::restoreHead(const std::string& path,
                                const std::function<void(const std::string& revisionFile)>& copyBack) {
    RevisionList list = find(path);
    if (!list.isValid()) throw revision_exception("Revision entry does not exist for: " + path);
    const std::list<Revision> revisions = list.getRevisions();
    if (revisions.empty()) throw revision_exception("No revision to restore for: " + path);
    const Revision newest = revisions.front();
    const std::string file = fileNames().revisionFile(newest.getName());
    ZLOG_INFO << "Copying revision: " << file << " to original file: " << path;
    // The caller's function, if given, does the copying in place of the local copy. If either
    // throws, the table and the revision file are still untouched.
    if (copyBack) copyBack(file);
    else File(file).copy(path, 1);
    // Must be put back before deleteRevision, which fetches its own copy of the list; otherwise
    // the restored uid would be lost. With revisions r2 (uid B) and r1 (uid A), the head becomes
    // r2's content with uid B, and r1 is left as the only revision.
    list.setUid(newest.getUid());
    replace(list);
    deleteRevision(path, newest.getName(), true);
}

// Unlike deleteRevision, an unknown path is only logged. The loop below runs over the copy, which
// outlives the erased entry.
void RevisionTable::deleteEntry(const std::string& path) {
    const RevisionList list = find(path);
    if (!list.isValid()) {
        ZLOG_WARNING << "Attempting to remove a revision entry that does not exist: " << path;
        return;
    }
    ZLOG_INFO << "Removing revision entry: " << path;
    erase(path);
    for (const Revision& revision : list.getRevisions()) {
        ZLOG_INFO << "Removing revision reference: " << revision.getName();
        const std::string file = fileNames().revisionFile(revision.getName());
        ZLOG_INFO << "Deleting revision file: " << file;
        if (File(file).exists()) File(file).remove(true);
    }
}

void RevisionTable::placeMerged(RevisionList list) {
    const RevisionList present = find(list.getPath());
    if (present.isValid()) {
        // The moved file is the content now there: its creator stays.
        ZLOG_INFO << "Merging revision history into the one of: " << list.getPath();
        // mergeFrom takes over the other list's uid when its own is empty. Saving and resetting it
        // keeps an empty uid empty, so the moved content isn't credited to the creator of the
        // content it replaced.
        const std::string uid = list.getUid();
        list.mergeFrom(present);
        list.setUid(uid);
        // add would refuse the merged list while the old one holds the path.
        erase(list.getPath());
    }
    add(list);
}

void RevisionTable::moveEntry(const std::string& oldPath, const std::string& newPath) {
    RevisionList list = find(oldPath);
    if (!list.isValid()) throw revision_exception("Move revision entry does not exist for: " + oldPath);
    if (oldPath == newPath) return;
    ZLOG_INFO << "Moving revision history from: " << oldPath << " to " << newPath;
    erase(oldPath);
    list.setPath(newPath);
    placeMerged(list);
}

bool RevisionTable::renameEntries(std::string oldFolder, std::string newFolder) {
    // The slash keeps the match to whole folder names: "/a/" matches "/a/x" but not "/ab/x".
    oldFolder += "/";
    newFolder += "/";
    ZLOG_INFO << "Renaming revision entries: " << oldFolder << " to " << newFolder;
    bool changed = false;
    // Affected entries move to the end; each is visited once.
    std::list<RevisionList> affected;
    // Affected lists are taken out before any is placed again. Renaming "/a" to "/a/b" turns
    // "/a/x" into "/a/b/x", which starts with "/a/" too and would be renamed again if it were met
    // in the same pass.
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->getPath().compare(0, oldFolder.size(), oldFolder) == 0) {
            affected.push_back(*it);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    for (RevisionList& list : affected) {
        ZLOG_INFO << "Found affected revision entry: " << list.getPath();
        // Swaps the prefix only: from "/a/" to "/b/", "/a/x/y" becomes "/b/x/y".
        const std::string newPath = newFolder + list.getPath().substr(oldFolder.size());
        ZLOG_INFO << "Renaming revision entry: " << list.getPath() << " to " << newPath;
        list.setPath(newPath);
        placeMerged(list);
        ZLOG_INFO << "Revision entry modified: " << newPath;
        changed = true;
    }
    return changed;
}

}  // namespace tov_shared

namespace tov_shared {

std::vector<std::string> RevisionTable::pathsAtOrBelow(const std::string& path) const {
    std::vector<std::string> found;
    // The root already ends in a slash; adding another would give "//", which ordinary paths don't
    // start with. For "/docs" the result holds "/docs" and "/docs/a" but not "/docs2".
    const std::string folder = path == "/" ? path : path + "/";
    for (const RevisionList& list : entries) {
        if (list.getPath() == path || list.getPath().compare(0, folder.size(), folder) == 0)
            found.push_back(list.getPath());
    }
    return found;
}

}  // namespace tov_shared
