// The process-wide revision store: the one revision table, the flat revision
// folder with one file per kept revision, and the index "revisions.ini" that
// keeps the table across restarts.
//
// Revision files and the index belong to the process: every operation that
// takes a user switches the calling thread to the process's own file-system
// identity for its duration and gives the caller's identity back on every
// way out. All access is serialised by the manager's mtx, held for each
// whole operation, file work included, but for the copy of a head into a
// new revision: its name and room are reserved under mtx, the copy runs
// without it (another account's commands go on meanwhile), and the result
// enters the table under it. The table runs under it and names files
// through the manager's locked helpers. Lock order: mtx, then the
// settings' lock; nothing calls out of the store while it is held.
//
// Paths are resolved local paths. They are kept normalised (repeated "/" and
// "." components dropped, no trailing "/"), so one file has one history
// however the caller spelled its path.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "revision/RevisionList.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/Revision.h"

namespace tov_shared {

class User;

// Whether a transfer's revision id names a kept revision: "" and "HEAD" in
// any case stand for the current content.
bool namesKeptRevision(const std::string& rvid);

class RevisionManager : public RevisionFiles {
public:
    static constexpr const char* INDEX_FILE = "revisions.ini";
    // Below the data folder when "revision.path" is not configured.
    static constexpr const char* DEFAULT_FOLDER = "/.vessolin/revisions";

    // The manager the agent's services installed (InstalledInstance), else
    // the process's default one.
    static RevisionManager* getInstance();
    RevisionManager();
    RevisionManager(const RevisionManager&) = delete;
    RevisionManager& operator=(const RevisionManager&) = delete;

    // At start-up, on the main thread before any device: fixes the folder
    // (created 0700 when missing) and replaces the table by the index's
    // entries. Never throws; a missing or broken index is logged.
    void loadIndex();
    // Writes the whole index atomically. Throws when it cannot be written.
    void saveIndex(User* user);

    // The folder, computed once: the configured "revision.path", else the
    // data folder's DEFAULT_FOLDER; created when missing.
    std::string revisionDirectory();
    // Fixes the folder text (tests and tools); empty computes it again.
    void setRevisionDirectory(const std::string& directory);

    // The file of a revision name: its last component in the folder. Throws
    // revision_exception for an empty last component, "." or "..".
    std::string revisionFile(const std::string& name) override;
    // A random lower-case UUID text that no revision of the table uses.
    std::string newRevisionName();
    std::string newRevisionFile() override;
    // The store keeps any number of revisions, but never takes its volume's
    // free space below the floor: 5 % of the volume or 1 GiB, the smaller.
    // The room a copy takes is that of its data's blocks, counted from its
    // reservation on. A refusal is logged at WARNING with the account and
    // the sizes.
    std::string reserveRevisionFile(const std::vector<DataRange>& ranges, const std::string& head,
                                    const User* account) override;
    void releaseRevisionFile(const std::string& file) override;
    static uint64_t floorOf(uint64_t volumeBytes);
    // Runs as each revision copy begins to read its head, with no lock
    // held: a test's way to change the head or hold the copy there.
    void setCopyHook(std::function<void(const std::string& head)> hook);
    void copyBegins(const std::string& head) override;

    // Upload support, by revision mode: modes 3 and 5 keep the current
    // content as a new revision (name receives it) before the data flows
    // and delete it again when the transfer fails; modes 1, 2 and 4 drop
    // the file's whole history once the transfer completed. Each writes the
    // index when it changed the table.
    void prepareRevision(User* user, RevisionMode mode, const std::string& path,
                         const std::string& creatorUid, std::string& name);
    void finalizeRevision(User* user, RevisionMode mode, const std::string& path);
    void rollbackRevision(User* user, RevisionMode mode, const std::string& path,
                          const std::string& name);

    // "HEAD" (the file's current content) first, then newest to oldest. Runs
    // with the caller's identity: the head is the account's file.
    std::list<Revision> getRevisionList(const std::string& path);
    // The revision of that name (its last component), or an empty one.
    Revision getRevisionChild(User* user, const std::string& path, const std::string& name);

    // These change the table in memory only; the command that calls them
    // writes the index when it ends.
    // The newest revision becomes the file again, written with the user's
    // identity (a link at the path is not followed) and leaves the history.
    void restoreRevision(User* user, const std::string& path);
    // The file's history follows it to newPath. When newPath has a history
    // already, the two merge into one, newest first by date, credited to the
    // moved file's creator: no revision file is left without an entry.
    void moveRevision(User* user, const std::string& oldPath, const std::string& newPath);
    // After the file system renamed oldPath: a folder's histories follow it
    // (each merging as moveRevision does), a file's as moveRevision moves it.
    void renameRevision(User* user, const std::string& oldPath, const std::string& newPath);
    // The paths of the histories filed for path or for entries below it.
    std::vector<std::string> historyPaths(const std::string& path);
    void deleteRevisionChild(User* user, const std::string& path);
    void deleteRevisionChild(User* user, const std::string& path, const std::string& name,
                             bool deleteFile);

    // A copy of the table, for tests and diagnostics.
    RevisionTable getTable();

    // "/a//b/./c/" is "/a/b/c"; ".." is kept (a link may stand before it).
    static std::string normalisePath(const std::string& path);

private:
    // The table's file names, with mtx held.
    class LockedFiles : public RevisionFiles {
    public:
        explicit LockedFiles(RevisionManager& manager) : manager(manager) {}
        std::string newRevisionFile() override;
        std::string revisionFile(const std::string& name) override;
        std::string reserveRevisionFile(const std::vector<DataRange>& ranges, const std::string& head,
                                        const User* account) override;
        void releaseRevisionFile(const std::string& file) override;
        void copyBegins(const std::string& head) override;

    private:
        RevisionManager& manager;
    };

    // The public operations of the same names, with mtx held.
    std::string revisionDirectoryLocked();
    std::string revisionFileLocked(const std::string& name);
    std::string newRevisionNameLocked();
    std::string reserveLocked(const std::vector<DataRange>& ranges, const std::string& head, const User* account);
    void saveIndexLocked(User* user);
    void moveRevisionLocked(const std::string& oldPath, const std::string& newPath);
    // Runs work under the process's identity (the caller's again on every
    // way out); an unknown failure becomes a revision_exception of unknown
    // (its text). framed holds mtx for it too.
    template <typename Work>
    static auto frame(User* user, const char* unknown, Work work) -> decltype(work());
    template <typename Work>
    auto framed(User* user, const char* unknown, Work work) -> decltype(work());

    void prepareFolder(const std::string& folder);
    static void writeHead(User* user, const std::string& revisionFile, const std::string& head);
    std::string indexText(const RevisionTable& copy) const;

    std::mutex mtx;  // directory, table, reserved, copyHook
    std::string directory;
    // The revision files being copied, with the bytes kept for each.
    std::map<std::string, uint64_t> reserved;
    std::function<void(const std::string& head)> copyHook;
    LockedFiles lockedFiles{*this};
    RevisionTable table;
};

}  // namespace tov_shared
