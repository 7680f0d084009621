/*
 * Lists a folder page by page, counting the entries it reads from a directory stream. A call first
 * looks for a stream that an earlier call parked at exactly its start position; failing that, it
 * opens the folder and skips forward to that position. When a page fills, the stream is parked
 * again under the new position; at the folder's end or on an error it is closed. The mutex guards
 * just the list: a stream leaves it before being read, so no two calls share one.
 */
#include "shared/resource/DirectoryPager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/File.h"
#include "common/TimeTools.h"
#include "common/ZLog.h"

namespace tov_shared {

struct DirectoryPager::Stream {
    explicit Stream(DIR* dir) : dir(dir) {}
    ~Stream() { ::closedir(dir); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    DIR* const dir;
};

namespace {

// setfsuid returns the previous id whether or not it succeeds, and -1 is no valid id, so the first
// call reads the id without changing it.
uid_t threadFsuid() {
    const uid_t uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    ::setfsuid(uid);
    return uid;
}

gid_t threadFsgid() {
    const gid_t gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    ::setfsgid(gid);
    return gid;
}

bool isDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Regular files and folders, symbolic links followed, as File::list keeps.
bool isListed(DIR* dir, const struct dirent* entry) {
    if (entry->d_type == DT_REG || entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
    struct stat status {};
    // Flag 0 follows links, so a link counts as what it points to, and a dangling one fails here
    // and is left out.
    if (::fstatat(::dirfd(dir), entry->d_name, &status, 0) != 0) return false;
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

// The thread's file-system group for one listing: its own, or the first of
// the account's groups that opens the folder; restored on every way out.
class GroupScope {
public:
    GroupScope() : own(threadFsgid()) {}
    ~GroupScope() { restore(); }
    GroupScope(const GroupScope&) = delete;
    GroupScope& operator=(const GroupScope&) = delete;

    DIR* open(const std::string& folder) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir || (errno != EACCES && errno != EPERM)) return dir;
        // Later calls overwrite errno, so the first refusal is kept for the caller, which logs it.
        const int refusal = errno;
        gid_t groups[1024];
        int groupCount = 1024;
        if (!getThreadUserGroups(groups, &groupCount)) {
            errno = refusal;
            return nullptr;
        }
        for (int i = 0; i < groupCount; ++i) {
            if (groups[i] == own) continue;
            ::setfsgid(groups[i]);
            switched = true;
            dir = ::opendir(folder.c_str());
            if (dir) {
                ZLOG_DEBUG1 << "Folder opened under group " << groups[i] << ": " << folder;
                return dir;
            }
        }
        restore();
        errno = refusal;
        return nullptr;
    }
    void restore() {
        if (!switched) return;
        ::setfsgid(own);
        switched = false;
    }

private:
    const gid_t own;
    bool switched = false;
};

}  // namespace

DirectoryPager::~DirectoryPager() = default;

size_t DirectoryPager::openCount() const {
    std::lock_guard<std::mutex> lock(mtx);
    return cursors.size();
}

std::shared_ptr<DirectoryPager::Stream> DirectoryPager::take(const std::string& folder, bool includeHidden,
                                                             int64_t position) {
    const uid_t uid = threadFsuid();
    const gid_t gid = threadFsgid();
    const int64_t now = TimeTools::nowMillis();
    std::lock_guard<std::mutex> lock(mtx);
    std::shared_ptr<Stream> found;
    for (auto it = cursors.begin(); it != cursors.end();) {
        // Expired streams are dropped on the same pass, which therefore goes on to the end even
        // after a match.
        if (now - it->lastUse > IDLE_MILLIS) {
            it = cursors.erase(it);
        } else if (!found && it->folder == folder && it->uid == uid && it->gid == gid &&
                   it->includeHidden == includeHidden && it->position == position) {
            found = it->stream;
            it = cursors.erase(it);
        } else {
            ++it;
        }
    }
    return found;
}

void DirectoryPager::keep(const std::string& folder, bool includeHidden, int64_t position,
                          std::shared_ptr<Stream> stream) {
    Cursor cursor{folder, threadFsuid(), threadFsgid(), includeHidden, position, TimeTools::nowMillis(),
                  std::move(stream)};
    std::lock_guard<std::mutex> lock(mtx);
    // Newest in front, so a ninth stream pushes out the one parked longest ago.
    cursors.push_front(std::move(cursor));
    while (cursors.size() > MAX_OPEN) cursors.pop_back();
}

int64_t DirectoryPager::list(const std::string& folder, bool includeHidden, int64_t start, uint64_t count,
                             std::vector<std::string>& out, bool& error) {
    error = false;
    if (start < 0) start = 0;
    std::shared_ptr<Stream> stream = take(folder, includeHidden, start);
    // A parked stream already stands at start; a newly opened one counts up from 0 below.
    int64_t position = start;
    // A folder the account reaches only through one of its other groups is
    // opened and read under that group, as File retries; the thread gets its
    // own group back before the stream is kept.
    GroupScope group;
    if (!stream) {
        DIR* dir = group.open(folder);
        if (!dir) {
            ZLOG_WARNING << "Error while listing " << folder << ": " << std::strerror(errno);
            error = true;
            return 0;
        }
        stream = std::make_shared<Stream>(dir);
        // Entries before the position are counted, never examined.
        position = 0;
        while (position < start) {
            // readdir returns null both at the end and on failure; only errno, cleared beforehand,
            // tells them apart.
            errno = 0;
            const struct dirent* entry = ::readdir(stream->dir);
            if (!entry) {
                if (errno != 0) {
                    error = true;
                    return 0;
                }
                // The folder is shorter than start: with start 10 and 4 entries the answer is 4,
                // no names and no error.
                return position;
            }
            if (!isDotEntry(entry->d_name)) ++position;
        }
    }
    const size_t before = out.size();
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(stream->dir);
        if (!entry) {
            if (errno != 0) {
                ZLOG_WARNING << "Error while listing " << folder << ": " << std::strerror(errno);
                // Takes back this call's names and leaves those the caller already had.
                out.resize(before);
                error = true;
                return 0;
            }
            // The end: the position is the number of directory entries.
            return position;
        }
        if (isDotEntry(entry->d_name)) continue;
        // Counted before the filters, so skipped entries move the position too. With count 2, no
        // hidden names and the entries a, .b, a FIFO and c, the page is a and c and the position
        // returned is 4.
        ++position;
        if (!includeHidden && entry->d_name[0] == '.') continue;
        if (!isListed(stream->dir, entry)) continue;
        out.emplace_back(entry->d_name);
        if (count != 0 && out.size() - before == count) {
            // keep() records the thread's current group, while the next take() looks for the
            // account's own, so the switch must be undone first.
            group.restore();
            keep(folder, includeHidden, position, std::move(stream));
            return position;
        }
    }
}

}  // namespace tov_shared
