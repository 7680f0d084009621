// One local path and the operations on it. Remote commands run on threads
// whose file-system identity is a local account that keeps the process's
// own supplementary groups; most operations that fail under the thread's
// file-system group are therefore tried again under each supplementary group
// of that account ("group retry"), restoring the thread's group afterwards.
//
// Failures come back as the result (false, 0, no stream) or as a thrown
// boost::system::error_code (a value, no message). Only copy throws Boost's
// filesystem_error. list and listChildren never throw.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tov_shared {

class File {
public:
    File() = default;
    // A path starting with "//" loses its first character, once.
    File(const std::string& path);  // NOLINT: a path converts to a File
    File(const char* path);         // NOLINT
    File(const File&) = default;
    File& operator=(const File&) = default;

    std::string getPath() const { return path_; }
    // "/" when the parent is empty.
    std::string getParent() const;
    // parent + "/" + child with exactly one separator.
    static std::string join(const std::string& parent, const std::string& child);
    // The same, over out's text, in out's memory: a listing joins every
    // name to one folder.
    static void joinInto(const std::string& parent, const std::string& child, std::string& out);
    std::string child(const std::string& name) const { return join(path_, name); }
    std::string getName() const;
    std::string getDisplayName() const;
    std::string getExtension() const;
    bool isAbsolute() const;
    std::string toURL() const;
    std::vector<std::string> getPathComponents() const;

    // Status queries follow symbolic links (isSymlink does not follow the
    // last one). A missing object is "false", not a failure.
    bool exists() const;  // never throws
    bool isDirectory() const;
    bool isFile() const;
    bool isSymlink() const;
    uint64_t size() const;        // regular files only; anything else throws
    int64_t lastModified() const;  // milliseconds since 1970 (whole seconds); 0 on failure

    // Owned streams; none when the open failed under every group.
    std::unique_ptr<std::ifstream> openInput(std::ios_base::openmode mode = std::ios_base::in) const;
    std::unique_ptr<std::ofstream> openOutput(std::ios_base::openmode mode = std::ios_base::out) const;

    // A file, or a folder only when empty. False when nothing was there.
    bool remove(bool throwError = false) const;
    // A file or a whole tree; the number of entries removed.
    uint64_t removeAll(bool throwError = false) const;
    // rename(2); 0 on success, else the system error number.
    int rename(const std::string& target, bool throwError = false) const;
    // As rename, but an existing target is never replaced: EEXIST instead
    // (renameat2 with RENAME_NOREPLACE; where the file system lacks it, the
    // target is looked for just before a plain rename).
    int renameNoReplace(const std::string& target, bool throwError = false) const;
    // False when a folder already stood there.
    bool createDirectory(bool throwError = false) const;
    bool createDirectories(bool throwError = false) const;
    // overwriteOption 0: fail when the target exists; 1: overwrite. No group
    // retry; throws boost::filesystem::filesystem_error.
    void copy(const std::string& target, int overwriteOption = 0) const;

    bool canRead() const { return true; }
    bool canReadChild(const std::string&) const { return true; }
    bool canWrite() const;
    bool isHidden() const;
    bool isHiddenChild(const std::string& childPath) const;

    // One listing pass; see list. count is the running entry count.
    bool listChildren(std::vector<std::string>& out, bool* error, bool filterHidden,
                      bool filterUnreadable, int64_t start, uint64_t max, int64_t& count) const;
    // Appends the names of the regular files and folders from entry index
    // start on, at most max (0: no limit). Returns the index to resume at
    // when the page filled up, else 0. On failure error (when given) is set
    // and 0 returned; a failed pass is tried again under the groups.
    int64_t list(std::vector<std::string>& out, bool* error, bool filterHidden,
                 bool filterUnreadable, int64_t start = 0, uint64_t max = 0) const;

private:
    std::string path_;
};

std::ostream& operator<<(std::ostream& os, const File& file);

// Supplementary groups of the account whose uid is the calling thread's
// file-system uid. count holds the capacity on entry and the number found
// (or needed) on return; false when there is no such account or the array
// is too small.
bool getThreadUserGroups(gid_t* groups, int* count);

// attempt (true on success, errno set otherwise) under the thread's
// identity, then, when refused (EACCES, EPERM), under each other group of
// its account until one works: what File's operations do, for calls made
// relative to an open folder. On failure errno is the first refusal's.
bool underAccountGroups(const std::function<bool()>& attempt);

}  // namespace tov_shared
