/*
 * Keeps the earlier contents of local files as separate files in one store folder, with an INI
 * index that tells which of them belong to which path. An upload starts with prepareRevision,
 * which copies the head and records the copy; finalizeRevision or rollbackRevision follows, and
 * the mode decides which of them changes anything. The table, the room reserved for running
 * copies, the store folder and the copy hook are shared state guarded by mtx, and the methods
 * ending in Locked expect it to be held already. The upload steps write the index themselves,
 * while restoring, moving and deleting change the table in memory until saveIndex is called.
 */
#include "revision/RevisionManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/InstalledInstance.h"
#include "common/FileTools.h"
#include "common/RegularFile.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"

namespace tov_shared {

using boost::property_tree::ptree;

namespace {

// The section and key names are the format of the index: indexText writes them and loadIndex looks
// for the same ones, so changing one makes existing histories unreadable.
const char* const SECTION_PREFIX = "revision-";
const char* const ENTRY_INFIX = "-entry-";
const char* const KEY_PATH = "path";
const char* const KEY_UID = "uid";
const char* const KEY_NAME = "name";
const char* const KEY_LASTMOD = "lastmod";
const char* const KEY_SIZE = "size";
const char* const HEAD_NAME = "HEAD";
const mode_t FOLDER_MODE = 0700;
const mode_t INDEX_MODE = 0600;

std::string revisionSectionName(size_t entry) { return SECTION_PREFIX + std::to_string(entry); }

// Both numbers count from 1: the first revision of the second file is in section
// "revision-2-entry-1", and the file's own path and uid are in "revision-2".
std::string revisionSectionName(size_t entry, size_t revision) {
    return revisionSectionName(entry) + ENTRY_INFIX + std::to_string(revision);
}

// A missing or unreadable number counts as 0.
template <typename T>
T readNumber(const ptree& section, const char* key) {
    try {
        return section.get<T>(key, 0);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;
    }
}

std::string lastComponent(const std::string& name) { return File(name).getName(); }

// What the INI reader gives back unchanged: no line break (it would end the
// value and let the rest pose as keys or sections), no blank at either end
// (the reader trims it).
bool readsBackIntact(const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) return false;
    // The empty test comes first because front and back need at least one character. The casts are
    // needed because isspace is undefined for negative char values.
    return value.empty() || (!std::isspace(static_cast<unsigned char>(value.front())) &&
                             !std::isspace(static_cast<unsigned char>(value.back())));
}

// A uid comes from the service: it never ends its line early.
std::string singleLine(std::string value) {
    // Each break becomes one blank, so "a\nb" is stored as "a b" and the length stays the same.
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    return value;
}

// Permission denied is an authentication failure, its text the prefix and
// the failure's; every other file-system failure goes on unchanged.
template <typename Work>
auto deniedAsAuthentication(const char* prefix, Work work) -> decltype(work()) {
    // Both handlers are needed: file-system calls throw filesystem_error, while writeHead throws a
    // bare error_code, which is not a std::exception.
    try {
        return work();
    } catch (const boost::filesystem::filesystem_error& e) {
        if (e.code().value() == EACCES) {
            throw network_authentication_exception(prefix + std::string(e.what()));
        }
        throw;
    } catch (const boost::system::error_code& e) {
        if (e.value() == EACCES) {
            throw network_authentication_exception(prefix + e.message());
        }
        throw;
    }
}

// A descriptor closed on every way out unless released.
struct OpenedFile {
    int fd;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
    // Gives the descriptor away and leaves -1 behind, so the destructor does not close the same
    // number a second time.
    int release() { return std::exchange(fd, -1); }
};

// The modes for which prepareRevision stores a copy and rollbackRevision takes it away again.
bool keepsRevision(RevisionMode mode) {
    return mode == REVISION_MODE_REVISION || mode == REVISION_MODE_REVISION_RANGE;
}

// The modes for which finalizeRevision discards the whole history of the path. No mode is in both
// groups, and one in neither passes through the upload steps with only a log line.
bool dropsHistory(RevisionMode mode) {
    return mode == REVISION_MODE_ADD_OR_UPDATE || mode == REVISION_MODE_UPDATE ||
           mode == REVISION_MODE_UPDATE_RANGE;
}

}  // namespace

// The common frame of the store's operations.
template <typename Work>
auto RevisionManager::frame(User* user, const char* unknown, Work work) -> decltype(work()) {
    // Made before the identity is changed and alive until the work has returned or thrown. A null
    // user leaves the thread's identity as it is.
    const ScopedIdentity callerIdentity;
    if (user) user->revertIdentity();
    // An error_code needs a handler of its own because it does not derive from std::exception;
    // without it the last handler would replace it and its error value would be lost.
    try {
        return work();
    } catch (const std::exception&) {
        throw;
    } catch (const boost::system::error_code&) {
        throw;
    } catch (...) {
        throw revision_exception(unknown);
    }
}

// The lock is taken before the identity changes and held until the work has ended. The work may
// therefore call only the Locked methods: mtx is not recursive, and a public method that locks it
// would block for good.
template <typename Work>
auto RevisionManager::framed(User* user, const char* unknown, Work work) -> decltype(work()) {
    const std::lock_guard<std::mutex> lock(mtx);
    return frame(user, unknown, work);
}

// The table asks lockedFiles for its file names, and these answer without locking. Asking the
// manager's public methods instead would lock mtx twice, since table operations already run under
// it.
RevisionManager::RevisionManager() { table.setFiles(&lockedFiles); }

std::string RevisionManager::LockedFiles::newRevisionFile() {
    return manager.revisionFileLocked(manager.newRevisionNameLocked());
}

std::string RevisionManager::LockedFiles::revisionFile(const std::string& name) {
    return manager.revisionFileLocked(name);
}

std::string RevisionManager::LockedFiles::reserveRevisionFile(const std::vector<DataRange>& ranges,
                                                             const std::string& head, const User* account) {
    return manager.reserveLocked(ranges, head, account);
}

// The lock is already held by the operation that is running on the table. Erasing a file that has
// no reservation does nothing.
void RevisionManager::LockedFiles::releaseRevisionFile(const std::string& file) { manager.reserved.erase(file); }

// Here the hook runs with mtx held, unlike in the manager's own copyBegins, so it must not call
// back into a method that locks.
void RevisionManager::LockedFiles::copyBegins(const std::string& head) {
    if (manager.copyHook) manager.copyHook(head);
}

void RevisionManager::setCopyHook(std::function<void(const std::string& head)> hook) {
    const std::lock_guard<std::mutex> lock(mtx);
    copyHook = std::move(hook);
}

void RevisionManager::copyBegins(const std::string& head) {
    // The hook is copied under the lock and called after it is released, so it may use the
    // manager, and a concurrent setCopyHook cannot destroy it while it runs.
    std::function<void(const std::string&)> hook;
    {
        const std::lock_guard<std::mutex> lock(mtx);
        hook = copyHook;
    }
    if (hook) hook(head);
}

// An empty id and "HEAD" in any letter case mean the current file, so "head" gives false and any
// other text gives true.
bool namesKeptRevision(const std::string& rvid) { return !rvid.empty() && !boost::algorithm::iequals(rvid, HEAD_NAME); }

RevisionManager* RevisionManager::getInstance() { return &InstalledInstance<RevisionManager>::installedOrDefault(); }

// Makes the key under which the table keeps a path, by text alone: "/a//b/./c/" becomes "/a/b/c".
// A ".." component stays and links are not resolved. Every table access by path needs this form,
// or one file could get two histories.
std::string RevisionManager::normalisePath(const std::string& path) {
    std::string result;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(at, end - at);
        if (!component.empty() && component != ".") {
            // The slash goes before a component, so there is none at the end, and a relative path
            // such as "a/./b" becomes "a/b" without a leading one.
            if (!result.empty() || path[0] == '/') result += '/';
            result += component;
        }
        at = end + 1;
    }
    // A path of slashes and dots alone leaves no component: "//" must still mean the root, while
    // "." becomes empty.
    if (result.empty() && !path.empty() && path[0] == '/') return "/";
    return result;
}

// The value is used as given and no folder is created for it. An empty value makes the next use
// look the folder up in the settings again.
void RevisionManager::setRevisionDirectory(const std::string& value) {
    const std::lock_guard<std::mutex> lock(mtx);
    directory = value;
}

std::string RevisionManager::revisionDirectory() {
    const std::lock_guard<std::mutex> lock(mtx);
    return revisionDirectoryLocked();
}

// The folder is settled on first use and then remembered, so a later change of the setting has no
// effect while directory is filled. It is returned even when it could not be created.
std::string RevisionManager::revisionDirectoryLocked() {
    if (!directory.empty()) return directory;
    std::string folder = DataHandler::getSettings()->getRevisionPath();
    if (folder.empty()) folder = FileTools::getDataDir() + DEFAULT_FOLDER;
    directory = folder;
    prepareFolder(folder);
    return directory;
}

// The folder holds copies of the accounts' files: created private; an
// existing one is the administrator's and keeps its mode.
void RevisionManager::prepareFolder(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ZLOG_WARNING << "Revision folder may be written by other accounts: " << folder;
        }
        return;
    }
    // A failure shows later, when a file in it is used.
    File(File(folder).getParent()).createDirectories(false);
    // mkdir makes only the last level, which is why the parents are created first.
    if (::mkdir(folder.c_str(), FOLDER_MODE) == 0) {
        ZLOG_INFO << "Setting revision manager path permission: " << folder;
        ::chmod(folder.c_str(), FOLDER_MODE);  // whatever the umask left
        ZLOG_INFO << "Created revision folder: " << folder;
    } else {
        ZLOG_WARNING << "Unable to create revision folder " << folder << ": " << std::strerror(errno);
    }
}

std::string RevisionManager::revisionFile(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mtx);
    return revisionFileLocked(name);
}

std::string RevisionManager::revisionFileLocked(const std::string& name) {
    // Only the last component counts, so "x/y/abc" names the file "abc" directly in the store.
    // Empty, "." and ".." are refused because they would name the store folder or its parent.
    // Whether the file exists is not checked.
    const std::string last = lastComponent(name);
    if (last.empty() || last == "." || last == "..") {
        throw revision_exception("Revision reference not found: " + name);
    }
    return File(revisionDirectoryLocked()).child(last);
}

std::string RevisionManager::newRevisionName() {
    const std::lock_guard<std::mutex> lock(mtx);
    return newRevisionNameLocked();
}

// Draws random UUIDs until one is free. The reservations are checked too, because a copy under way
// has its file name but is not yet in the table.
std::string RevisionManager::newRevisionNameLocked() {
    boost::uuids::random_generator generate;
    std::string name;
    do {
        name = boost::uuids::to_string(generate());
    } while (table.isRevisionName(name) || reserved.count(revisionFileLocked(name)) != 0);
    return name;
}

std::string RevisionManager::newRevisionFile() {
    const std::lock_guard<std::mutex> lock(mtx);
    return lockedFiles.newRevisionFile();
}

// A twentieth of the volume, but at most 1 GiB: a volume of 10 GiB keeps 512 MiB free, and from 20
// GiB upwards it is 1 GiB.
uint64_t RevisionManager::floorOf(uint64_t volumeBytes) { return std::min(volumeBytes / 20, uint64_t(1) << 30); }

// For copies made without the lock, such as the one in prepareRevision. Each reservation has to be
// ended with releaseRevisionFile, or its bytes count against every later copy.
std::string RevisionManager::reserveRevisionFile(const std::vector<DataRange>& ranges, const std::string& head,
                                                 const User* account) {
    const std::lock_guard<std::mutex> lock(mtx);
    return reserveLocked(ranges, head, account);
}

void RevisionManager::releaseRevisionFile(const std::string& file) {
    const std::lock_guard<std::mutex> lock(mtx);
    reserved.erase(file);
}

std::string RevisionManager::reserveLocked(const std::vector<DataRange>& ranges, const std::string& head,
                                           const User* account) {
    const std::string folder = revisionDirectoryLocked();
    struct statvfs volume {};
    // An assumed block size of 4096 serves only when the volume cannot be asked; otherwise the
    // bytes are counted again with the volume's own block size. Without an answer the room check
    // is skipped, but the reservation is still recorded.
    uint64_t bytes = bytesTaken(ranges, 4096);
    // A folder that cannot be asked shows its fault when the copy is made.
    if (::statvfs(folder.c_str(), &volume) == 0) {
        bytes = bytesTaken(ranges, volume.f_frsize);
        uint64_t pending = 0;
        // Running copies count in full, even for what they have already written and the free space
        // already reflects, so the check refuses too early rather than too late.
        for (const auto& copy : reserved) pending += copy.second;
        const uint64_t size = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
        const uint64_t free = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
        const uint64_t floor = floorOf(size);
        const uint64_t taken = bytes + pending;
        // The first test protects the unsigned subtraction in the second, which would wrap to a
        // huge number. With a floor of 1 GiB, 3 GiB free, 1.5 GiB pending and a new copy of 1 GiB,
        // only 0.5 GiB would remain and the copy is refused.
        if (free < taken || free - taken < floor) {
            ZLOG_WARNING << "Revision refused, the revision store's volume would keep less than its floor free: account="
                         << (account ? account->getName() : std::string("(process)")) << ", path=" << head
                         << ", revision bytes=" << bytes << ", bytes of copies under way=" << pending
                         << ", free bytes=" << free << ", floor bytes=" << floor << ", volume bytes=" << size
                         << ", store=" << folder;
            throw revision_exception("Revision store has no room for a revision of: " + head);
        }
    }
    const std::string file = revisionFileLocked(newRevisionNameLocked());
    // Recorded under the same lock as the check, so two copies cannot both count on the same room
    // or get the same name. The file itself is not created here.
    reserved[file] = bytes;
    return file;
}

RevisionTable RevisionManager::getTable() {
    const std::lock_guard<std::mutex> lock(mtx);
    // The caller gets a snapshot it can read without the lock. Its link to lockedFiles is not
    // copied, as that would act on the manager without mtx.
    return table;
}

// ---- index -------------------------------------------------------------------

void RevisionManager::loadIndex() {
    const std::lock_guard<std::mutex> lock(mtx);
    // The assignment replaces only the entries, so the table keeps the lockedFiles given in the
    // constructor.
    table = RevisionTable();
    try {
        const std::string indexPath = File(revisionDirectoryLocked()).child(INDEX_FILE);
        ZLOG_INFO << "Reading revision manager configuration: " << indexPath;
        ptree read;
        // The whole file is parsed before any entry is added: a missing or malformed index leaves
        // the table empty. Failures are logged and not passed on to the caller.
        boost::property_tree::read_ini(indexPath, read);
        const ptree& tree = read;
        // Reading stops at the first number without a path, and the inner loop at the first
        // without a name, so the index must be numbered without gaps.
        for (size_t i = 1;; ++i) {
            const boost::optional<const ptree&> section = tree.get_child_optional(revisionSectionName(i));
            const std::string path = section ? section->get<std::string>(KEY_PATH, "") : std::string();
            if (path.empty()) break;
            RevisionList list(normalisePath(path), section->get<std::string>(KEY_UID, ""));
            for (size_t j = 1;; ++j) {
                const boost::optional<const ptree&> entry =
                    tree.get_child_optional(revisionSectionName(i, j));
                const std::string name = entry ? entry->get<std::string>(KEY_NAME, "") : std::string();
                if (name.empty()) break;
                // The index holds whole seconds and Revision milliseconds: a date of 1700000000123
                // is written as 1700000000 and comes back as 1700000000000.
                const Revision revision(name, readNumber<int64_t>(*entry, KEY_LASTMOD) * 1000,
                                        readNumber<uint64_t>(*entry, KEY_SIZE),
                                        entry->get<std::string>(KEY_UID, ""));
                list.addRevision(revision);
                ZLOG_INFO << "Loaded revision " << revision;
            }
            ZLOG_INFO << "Loaded " << list.revisionCount() << " revision reference(s) for " << list.getPath();
            if (!table.add(list)) {
                // Two spellings of one path: one history.
                RevisionList merged = table.find(list.getPath());
                merged.mergeFrom(list);
                // The old entry goes first, because add has just refused a list for a path that is
                // already there.
                table.erase(merged.getPath());
                table.add(merged);
                ZLOG_WARNING << "Revision entries merged for " << merged.getPath();
            }
        }
        ZLOG_INFO << "Loaded " << table.getEntries().size() << " revision entry(s) into cache";
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Error reading revision configuration file: " << e.what();
    } catch (...) {
        ZLOG_ERROR << "Error reading revision configuration file: unknown error";
    }
}

std::string RevisionManager::indexText(const RevisionTable& copy) const {
    ptree tree;
    size_t i = 0;
    for (const RevisionList& list : copy.getEntries()) {
        if (!readsBackIntact(list.getPath())) {
            // Read back it would name another file; it lives until the exit.
            ZLOG_WARNING << "Revision history not written to the index, path cannot be stored: " << list.getPath();
            continue;
        }
        // Counted only after the path has passed, so a skipped history leaves no gap at which
        // loadIndex would stop.
        ++i;
        ptree head;
        head.put(KEY_PATH, list.getPath());
        head.put(KEY_UID, singleLine(list.getUid()));
        tree.push_back(ptree::value_type(revisionSectionName(i), head));
        size_t j = 0;
        for (const Revision& revision : list.getRevisions()) {
            ptree entry;
            entry.put(KEY_NAME, revision.getName());
            entry.put(KEY_LASTMOD, std::to_string(revision.getDate() / 1000));
            entry.put(KEY_SIZE, std::to_string(revision.getSize()));
            entry.put(KEY_UID, singleLine(revision.getUid()));
            tree.push_back(ptree::value_type(revisionSectionName(i, ++j), entry));
        }
    }
    std::ostringstream text;
    boost::property_tree::write_ini(text, tree);
    return text.str();
}

// Makes changes lasting that so far exist only in the table, such as those of restoreRevision,
// moveRevision, renameRevision and deleteRevisionChild.
void RevisionManager::saveIndex(User* user) {
    const std::lock_guard<std::mutex> lock(mtx);
    saveIndexLocked(user);
}

void RevisionManager::saveIndexLocked(User* user) {
    // Switches the identity itself because saveIndex calls it outside frame.
    const ScopedIdentity callerIdentity;
    if (user) user->revertIdentity();
    try {
        // The text is complete before the index file is touched, so a failure while building it
        // leaves the old index in place. The table is not changed back on failure; that is up to
        // the caller.
        const std::string text = indexText(table);
        const std::string indexPath = File(revisionDirectoryLocked()).child(INDEX_FILE);
        ZLOG_INFO << "Writing revision cache configuration, path: " << indexPath;
        FileTools::replaceFile(indexPath, text, INDEX_MODE);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error writing revision cache configuration: " << e.what();
        throw;
    } catch (...) {
        // A lost index loses every history at the next start: never success.
        ZLOG_WARNING << "Error writing revision cache configuration";
        throw revision_exception("Error writing revision cache configuration");
    }
}

// ---- uploads -----------------------------------------------------------------

void RevisionManager::prepareRevision(User* user, RevisionMode mode, const std::string& path,
                                      const std::string& creatorUid, std::string& name) {
    // Uses frame and not framed, so a long copy does not hold up the other operations; the lock is
    // taken only once the copy is finished.
    frame(user, "Unknown error in prepareRevision", [&] {
        ZLOG_INFO << "Preparing revision: mode=" << revisionModeToName(mode) << ", path=" << path;
        if (!keepsRevision(mode)) return;
        const std::string key = normalisePath(path);
        // The head is the account's: read as the account, kept as the
        // process. The copy takes no lock; its name and room are reserved.
        const Revision kept = RevisionList::keepHead(key, user, this);
        const std::lock_guard<std::mutex> lock(mtx);
        // Looked up only now, under the lock, because the entry may have changed during the copy.
        // It is what the table returns to if the index cannot be written.
        const RevisionList before = table.find(key);
        table.addKeptRevision(key, creatorUid, kept);
        try {
            saveIndexLocked(user);
        } catch (...) {
            // The upload does not start: the copy it would have kept goes.
            table.erase(key);
            // A path that had no history before gives an invalid list, and then erasing the new
            // entry is enough.
            if (before.isValid()) table.add(before);
            File(revisionFileLocked(kept.getName())).remove(false);
            throw;
        }
        // Set only after the index is written; on failure, or in a mode that keeps nothing, the
        // caller's name stays untouched.
        name = kept.getName();
    });
}

void RevisionManager::finalizeRevision(User* user, RevisionMode mode, const std::string& path) {
    framed(user, "Unknown error in finalizeRevision", [&] {
        ZLOG_INFO << "Finalizing revision: mode=" << revisionModeToName(mode) << ", path=" << path;
        // In the revision modes there is nothing left to do, as prepareRevision has already
        // recorded and saved the copy.
        if (!dropsHistory(mode)) return;
        table.deleteEntry(normalisePath(path));
        saveIndexLocked(user);
    });
}

void RevisionManager::rollbackRevision(User* user, RevisionMode mode, const std::string& path,
                                       const std::string& name) {
    framed(user, "Unknown error in rollbackRevision", [&] {
        ZLOG_INFO << "Rolling back revision: mode=" << revisionModeToName(mode) << ", path=" << path
                  << ", rvid=" << name;
        if (!keepsRevision(mode)) return;
        // Removes the one revision that prepareRevision named, together with its file; older
        // revisions of the path stay.
        table.deleteRevision(normalisePath(path), lastComponent(name), true);
        saveIndexLocked(user);
    });
}

// ---- browsing and changes ----------------------------------------------------

std::list<Revision> RevisionManager::getRevisionList(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mtx);
    ZLOG_INFO << "Request for revision list: path=" << path;
    // A file without history gives an empty list, and the result then holds only the HEAD entry.
    const RevisionList entry = table.find(normalisePath(path));
    std::list<Revision> revisions = entry.getRevisions();
    deniedAsAuthentication("getRevisionList() file error: ", [&] {
        const File head(path);
        if (!head.exists()) throw revision_exception("Revision head file does not exist: " + path);
        if (head.isDirectory()) throw revision_exception("Revision head directories are not supported: " + path);
        // The current file goes in front to keep the order newest first. Its creator comes from
        // the list's uid, since the single revisions credit only the older contents.
        revisions.push_front(Revision(HEAD_NAME, head.lastModified(), head.size(), entry.getUid()));
    });
    return revisions;
}

Revision RevisionManager::getRevisionChild(User* user, const std::string& path, const std::string& name) {
    return framed(user, "Unknown error in getRevisionChild",
                  [&] { return table.find(normalisePath(path)).findRevision(lastComponent(name)); });
}

void RevisionManager::restoreRevision(User* user, const std::string& path) {
    framed(user, "Unknown error in restoreRevision", [&] {
        ZLOG_INFO << "Request to restore head revision: path=" << path;
        deniedAsAuthentication("restoreRevision() file error: ", [&] {
            // The table chooses the newest revision and calls back with its file; writeHead then
            // puts the content in place with the account's rights.
            table.restoreHead(normalisePath(path), [&](const std::string& file) { writeHead(user, file, path); });
        });
    });
}

// The revision file is read as the process; the head is the account's file
// and is written as the account, never through a link at its place.
void RevisionManager::writeHead(User* user, const std::string& revisionFile, const std::string& head) {
    // Opened before the identity changes, because the account need not have access to the store;
    // the open stream stays readable afterwards. It also comes before the head is opened, as
    // O_TRUNC would empty the head even if the revision file were missing.
    std::ifstream in(revisionFile, std::ios::binary);
    if (!in) throw revision_exception("Revision file cannot be read: " + revisionFile);
    const ScopedIdentity process;
    if (user) user->impersonateChecked();
    const int fd = openRegularFile(head, O_WRONLY | O_CREAT | O_TRUNC, false);
    // Thrown as an error_code so that deniedAsAuthentication in restoreRevision can recognise
    // EACCES.
    if (fd < 0) throw boost::system::error_code(errno, boost::system::system_category());
    OpenedFile out{fd};
    char block[65536];
    // The last read sets the end flag but still delivers bytes, so gcount decides how much is
    // written: 100000 bytes come as 65536 and 34464, and then the loop ends.
    while (in) {
        in.read(block, sizeof block);
        const char* at = block;
        std::streamsize left = in.gcount();
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped; an interrupted call is simply repeated.
        while (left > 0) {
            const ssize_t written = ::write(fd, at, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw boost::system::error_code(errno, boost::system::system_category());
            at += written;
            left -= written;
        }
    }
    // The loop ends the same way at the end of the file and on a read error; only bad tells them
    // apart.
    if (in.bad()) throw revision_exception("Revision file cannot be read: " + revisionFile);
    // Closed by hand because some file systems report a failed write only at this point, and the
    // destructor would ignore it.
    if (::close(out.release()) != 0) throw boost::system::error_code(errno, boost::system::system_category());
}

void RevisionManager::moveRevision(User* user, const std::string& oldPath, const std::string& newPath) {
    framed(user, "Unknown error in moveRevision", [&] { moveRevisionLocked(oldPath, newPath); });
}

// Separate from moveRevision so that renameRevision can use it while it holds the lock. A path
// without history is left alone.
void RevisionManager::moveRevisionLocked(const std::string& oldPath, const std::string& newPath) {
    const std::string from = normalisePath(oldPath);
    if (table.contains(from)) table.moveEntry(from, normalisePath(newPath));
}

void RevisionManager::renameRevision(User* user, const std::string& oldPath, const std::string& newPath) {
    framed(user, "Unknown error in renameRevision", [&] {
        // Asks about the new path, so the rename on disk must already have happened. For a folder,
        // the entries under the old path are renamed together; otherwise a single entry moves.
        if (File(newPath).exists() && File(newPath).isDirectory()) {
            table.renameEntries(normalisePath(oldPath), normalisePath(newPath));
        } else {
            moveRevisionLocked(oldPath, newPath);
        }
    });
}

std::vector<std::string> RevisionManager::historyPaths(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mtx);
    return table.pathsAtOrBelow(normalisePath(path));
}

void RevisionManager::deleteRevisionChild(User* user, const std::string& path) {
    framed(user, "Unknown error in deleteRevisionChild", [&] {
        const std::string key = normalisePath(path);
        // The check makes deleting the history of a file that has none a silent success.
        if (table.contains(key)) table.deleteEntry(key);
    });
}

void RevisionManager::deleteRevisionChild(User* user, const std::string& path, const std::string& name,
                                          bool deleteFile) {
    // With deleteFile false the revision leaves the table but its file is to stay in the store.
    framed(user, "Unknown error in deleteRevisionChild",
           [&] { table.deleteRevision(normalisePath(path), lastComponent(name), deleteFile); });
}

}  // namespace tov_shared
