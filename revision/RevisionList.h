// The revisions of one local file, newest first, with the creator of its
// current content; and the table of all such lists with the operations that
// keep the table and the revision files consistent. Neither locks: the
// manager that keeps a table runs every operation on it under its own lock
// and hands the table its RevisionFiles, which name files with that lock
// held. A list or table used alone asks the installed manager.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "shared/lightAPI/Revision.h"
#include "thumbs/PrivateFolder.h"

namespace tov_shared {

class User;

// Where the store's revision files lie.
class RevisionFiles {
public:
    // A file in the store for a new revision, of a name no revision uses.
    virtual std::string newRevisionFile() = 0;
    // The file of a revision name; throws revision_exception for a name
    // that names no file.
    virtual std::string revisionFile(const std::string& name) = 0;
    // A file in the store for a new revision, with room kept for the
    // blocks that a copy of ranges takes until releaseRevisionFile: the
    // room of copies under way counts for every later one. Throws
    // revision_exception when they would leave the store's volume short of
    // its floor of free space (head read for account; null: the process).
    virtual std::string reserveRevisionFile(const std::vector<DataRange>& ranges, const std::string& head,
                                            const User* account) = 0;
    // The copy into file ended, kept or not.
    virtual void releaseRevisionFile(const std::string& file) = 0;
    // Runs as a copy of head into the store begins to read it.
    virtual void copyBegins(const std::string& head) { (void)head; }

protected:
    ~RevisionFiles() = default;
};

class RevisionList {
public:
    RevisionList() = default;
    RevisionList(const std::string& path, const std::string& uid) : path(path), uid(uid) {}

    const std::string& getPath() const { return path; }
    void setPath(const std::string& value) { path = value; }
    const std::string& getUid() const { return uid; }
    void setUid(const std::string& value) { uid = value; }
    std::list<Revision> getRevisions() const { return revisions; }
    bool isValid() const { return !path.empty(); }
    size_t revisionCount() const { return revisions.size(); }

    Revision findRevision(const std::string& name) const;
    bool hasRevision(const std::string& name) const;
    // Appends unless the name is present (then false); for reading the index.
    bool addRevision(const Revision& revision);
    // Throws revision_exception "Revision reference not found: <name>".
    void removeRevision(const std::string& name);
    // Keeps the head's current content as a new newest revision, credited to
    // the list's current uid; the list's uid becomes newUid (keepHead, then
    // addNewest). The list is unchanged on failure.
    void createRevision(const std::string& headPath, const std::string& newUid, std::string& name,
                        User* reader = nullptr, RevisionFiles* files = nullptr);
    // Copies the head's current content into a new revision file of the
    // store (files; null: the installed manager): the revision of the size
    // and date the head had when opened, without uid. The head is read with
    // reader's identity (the thread's when null), only the store's copy
    // with the thread's; the copy takes the head's first size bytes, its
    // holes kept as holes, and no more room than was reserved for it.
    // Throws revision_exception for a missing head, a directory or any other
    // file that is not a regular one, and when the store has no room (then
    // nothing is written); network_authentication_exception for permission
    // denied.
    static Revision keepHead(const std::string& headPath, User* reader, RevisionFiles* files);
    // Puts kept in front, credited to the list's current uid; the list's uid
    // becomes newUid.
    void addNewest(const Revision& kept, const std::string& newUid);
    // Takes in the revisions of other that this list lacks and orders them
    // all newest first; the uid stays unless it is empty. For two index
    // entries that name one file.
    void mergeFrom(const RevisionList& other);

private:
    std::string path;
    std::string uid;
    std::list<Revision> revisions;
};

class RevisionTable {
public:
    // Names the table's revision files from now on; null: the installed
    // manager. Not copied with the table.
    void setFiles(RevisionFiles* value) { files = value; }

    RevisionTable() = default;
    RevisionTable(const RevisionTable& other) : entries(other.entries) {}
    RevisionTable& operator=(const RevisionTable& other) {
        entries = other.entries;
        return *this;
    }

    RevisionList find(const std::string& path) const;
    bool contains(const std::string& path) const;
    bool add(const RevisionList& list);
    bool erase(const std::string& path);
    // The last path component of text names a revision of any entry.
    bool isRevisionName(const std::string& text) const;

    // The head read as createRevision reads it.
    void addRevisionEntry(const std::string& path, const std::string& uid, std::string& name, User* reader = nullptr);
    // Puts a revision made by RevisionList::keepHead in front of path's
    // entry (a new entry of empty uid when there is none); the entry's uid
    // becomes uid.
    void addKeptRevision(const std::string& path, const std::string& uid, const Revision& kept);
    void deleteRevision(const std::string& path, const std::string& name, bool deleteFile);
    // The newest revision becomes the file and leaves the history; copyBack
    // writes a revision file's content to the path (a plain copy without).
    void restoreHead(const std::string& path,
                     const std::function<void(const std::string& revisionFile)>& copyBack = nullptr);
    void deleteEntry(const std::string& path);
    // An entry already at newPath merges with the moved one (mergeFrom).
    void moveEntry(const std::string& oldPath, const std::string& newPath);
    bool renameEntries(std::string oldFolder, std::string newFolder);
    // The paths of the entries for path or below it.
    std::vector<std::string> pathsAtOrBelow(const std::string& path) const;

    const std::list<RevisionList>& getEntries() const { return entries; }

private:
    void replace(const RevisionList& list);
    // Adds list; an entry already at its path merges into it, newest first.
    void placeMerged(RevisionList list);
    RevisionFiles& fileNames();

    std::list<RevisionList> entries;
    RevisionFiles* files = nullptr;
};

}  // namespace tov_shared
