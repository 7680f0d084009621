// Page-by-page reading of one folder in the file system's directory order.
// A position is the number of entries (other than "." and "..") examined
// from the folder's start, so a page token means the same whoever reads it.
// The stream of a page that filled up stays open for a while, keyed by
// folder, position and the reading thread's file-system identity, so the
// next page resumes where the last one stopped instead of reading the folder
// from its start again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tov_shared {

class DirectoryPager {
public:
    static constexpr size_t MAX_OPEN = 8;
    static constexpr int64_t IDLE_MILLIS = 120000;

    DirectoryPager() = default;
    ~DirectoryPager();
    DirectoryPager(const DirectoryPager&) = delete;
    DirectoryPager& operator=(const DirectoryPager&) = delete;

    // Appends the names of the regular files and folders (links followed)
    // from position start on, at most count of them (0: no limit). Returns
    // the position after the last entry examined: at the folder's end the
    // number of its directory entries. error is set, and 0 returned, when
    // the folder cannot be read (also under the account's other groups).
    int64_t list(const std::string& folder, bool includeHidden, int64_t start, uint64_t count,
                 std::vector<std::string>& out, bool& error);

    // Streams kept open; for tests.
    size_t openCount() const;

private:
    struct Stream;
    struct Cursor {
        std::string folder;
        uid_t uid;
        gid_t gid;
        bool includeHidden;
        int64_t position;
        int64_t lastUse;
        std::shared_ptr<Stream> stream;
    };

    // The kept stream at exactly that place, taken out of the list; none
    // when there is none.
    std::shared_ptr<Stream> take(const std::string& folder, bool includeHidden, int64_t position);
    void keep(const std::string& folder, bool includeHidden, int64_t position,
              std::shared_ptr<Stream> stream);

    mutable std::mutex mtx;
    std::list<Cursor> cursors;  // most recent first
};

}  // namespace tov_shared
