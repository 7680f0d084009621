/*
 * Runs file-system calls for a path under the identity of the calling thread and, where that
 * fails, repeats them under the user's other groups. withGroupRetry makes the first attempt;
 * retryUnderOtherGroups switches the thread's file-system group for the later ones, and
 * FsgidRestorer puts it back. An attempt is a callable that returns true when no further group
 * need be tried and leaves its result in variables of its caller. The path helpers only handle
 * text, while copy and canWrite make their call once. The method list loops over the groups
 * itself, dropping the names of a failed pass before the next.
 */
#include "common/File.h"

#include <pwd.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <ostream>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "common/RegularFile.h"
#include "common/StringTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

// Room for the group ids fetched per operation; no allocation.
constexpr int kMaxGroups = 1024;

error_code errnoCode(int err) { return error_code(err, boost::system::system_category()); }

// ENOTDIR arises when a leading part of the path is no directory, as in "/a/file/b", so nothing
// can exist there either.
bool isNotFound(int err) { return err == ENOENT || err == ENOTDIR; }

gid_t currentFsgid() {
    // An invalid id changes nothing and returns the current one.
    gid_t current = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    ::setfsgid(current);
    return current;
}

// Puts the thread's file-system group back on every exit.
class FsgidRestorer {
public:
    explicit FsgidRestorer(gid_t gid) : gid_(gid) {}
    ~FsgidRestorer() { ::setfsgid(gid_); }
    FsgidRestorer(const FsgidRestorer&) = delete;
    FsgidRestorer& operator=(const FsgidRestorer&) = delete;

private:
    gid_t gid_;
};

// GroupsUnreadable means that no other group was tried; isDirectory, isFile, isSymlink and size
// then return false or 0, whereas AllFailed makes them throw the error of the last attempt.
enum class Retry { Succeeded, AllFailed, GroupsUnreadable };

// attempt (returning true on success) under each supplementary group of the
// thread's user other than the current one, until one works.
template <typename Attempt>
Retry retryUnderOtherGroups(Attempt&& attempt) {
    gid_t groups[kMaxGroups];
    int count = kMaxGroups;
    if (!getThreadUserGroups(groups, &count)) return Retry::GroupsUnreadable;
    const gid_t original = currentFsgid();
    FsgidRestorer restore(original);
    for (int i = 0; i < count; ++i) {
        // The caller has already tried the current group, which getgrouplist puts in the list as
        // well.
        if (groups[i] == original) continue;
        ::setfsgid(groups[i]);
        if (attempt()) return Retry::Succeeded;
    }
    return Retry::AllFailed;
}

// attempt under the thread's identity, then under its other groups.
template <typename Attempt>
Retry withGroupRetry(Attempt&& attempt) {
    if (attempt()) return Retry::Succeeded;
    return retryUnderOtherGroups(attempt);
}

// stat or lstat as one attempt: success when the call worked or the object
// is missing (kind "not found", found == false).
struct StatAttempt {
    // The path is held by reference, so the string must outlive the attempt.
    StatAttempt(bool followLinks, const std::string& p) : follow(followLinks), path(p) {}
    bool follow;
    const std::string& path;
    struct stat st {};
    bool found = false;
    error_code ec;

    bool operator()() {
        int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (rc == 0) {
            found = true;
            ec.clear();
            return true;
        }
        const int err = errno;
        found = false;
        ec = errnoCode(err);
        // A missing object is a definite answer and ends the retry; found then tells it from an
        // existing one.
        if (isNotFound(err)) {
            ec.clear();
            return true;
        }
        return false;
    }
};

template <typename Stream>
std::unique_ptr<Stream> openStream(const std::string& path, std::ios_base::openmode mode) {
    std::unique_ptr<Stream> stream;
    auto attempt = [&] {
        // Each attempt opens a new stream, and a failed one is dropped before the next group. Any
        // failure is retried, a missing file included.
        stream = std::make_unique<Stream>(path, mode);
        if (stream->good()) return true;
        stream.reset();
        return false;
    };
    if (withGroupRetry(attempt) != Retry::Succeeded) return nullptr;
    return stream;
}

}  // namespace

// One slash of a leading pair is removed: "//a" becomes "/a", and "///a" becomes "//a".
File::File(const std::string& path) : path_(path) {
    if (path_.size() >= 2 && path_[0] == '/' && path_[1] == '/') path_.erase(0, 1);
}

File::File(const char* path) : File(std::string(path ? path : "")) {}

std::ostream& operator<<(std::ostream& os, const File& file) {
    return os << "File: path=" << file.getPath();
}

// A path without a parent gives the root: "/a/b" yields "/a", while "name" and "/" both yield "/".
std::string File::getParent() const {
    std::string parent = fs::path(path_).parent_path().string();
    return parent.empty() ? "/" : parent;
}

std::string File::join(const std::string& parent, const std::string& child) {
    std::string path;
    joinInto(parent, child, path);
    return path;
}

// No slash is added when either part is empty, so "/a" with "" stays "/a". The string out must not
// be the same object as child, which the assignment of parent would overwrite.
void File::joinInto(const std::string& parent, const std::string& child, std::string& out) {
    const bool separated = child.empty() || parent.empty() || parent.back() == '/' || child.front() == '/';
    out.reserve(parent.size() + 1 + child.size());
    out.assign(parent);
    if (!separated) out += '/';
    out += child;
}

std::string File::getName() const {
    // The usual path, no trailing separator and no root name ("//host"):
    // what follows the last separator, as the path library gives it, without
    // building a path object per call (a tree walk asks for every entry's).
    if (!path_.empty() && path_.back() != '/' && path_.compare(0, 2, "//") != 0) {
        const size_t slash = path_.rfind('/');
        return slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }
    return fs::path(path_).filename().string();
}

std::string File::getDisplayName() const {
    std::string name = getName();
    return name.empty() ? path_ : name;
}

std::string File::getExtension() const {
    const std::string name = getName();
    // Without this test the last dot of ".." would count as an extension. Other names give the
    // text from their last dot on: "a.tar.gz" gives ".gz", and ".profile" gives ".profile".
    if (name == "." || name == "..") return std::string();
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool File::isAbsolute() const { return fs::path(path_).is_absolute(); }

std::string File::toURL() const {
    std::string copy = path_;
    return StringTools::toFileURL("file", copy);
}

// Climbs from the last component to the root and then reverses the list: "/a/b" collects "b", "a",
// "/" and returns "/", "a", "b". A "." is dropped on the way, except as the first component, which
// is added after the loop.
std::vector<std::string> File::getPathComponents() const {
    std::vector<std::string> reversed;
    fs::path p(path_);
    while (!p.parent_path().empty()) {
        std::string last = p.filename().string();
        if (last != ".") reversed.push_back(last);
        p = p.parent_path();
    }
    if (!p.empty()) reversed.push_back(p.string());
    return std::vector<std::string>(reversed.rbegin(), reversed.rend());
}

// Any failure reads as false here, so a path that no group may look up is reported like a missing
// one.
bool File::exists() const {
    StatAttempt attempt(true, path_);
    if (withGroupRetry(std::ref(attempt)) != Retry::Succeeded) return false;
    return attempt.found;
}

bool File::isDirectory() const {
    StatAttempt attempt(true, path_);
    Retry r = withGroupRetry(std::ref(attempt));
    if (r == Retry::GroupsUnreadable) return false;
    // The thrown object is a plain error_code, which does not derive from std::exception, so a
    // handler for that class alone lets it through; listChildren has a catch-all for this case.
    if (r == Retry::AllFailed) throw attempt.ec;
    return attempt.found && S_ISDIR(attempt.st.st_mode);
}

bool File::isFile() const {
    StatAttempt attempt(true, path_);
    Retry r = withGroupRetry(std::ref(attempt));
    if (r == Retry::GroupsUnreadable) return false;
    if (r == Retry::AllFailed) throw attempt.ec;
    return attempt.found && S_ISREG(attempt.st.st_mode);
}

bool File::isSymlink() const {
    // With lstat the link itself is judged, so a dangling link still counts; isFile and
    // isDirectory judge the target.
    StatAttempt attempt(false, path_);
    Retry r = withGroupRetry(std::ref(attempt));
    if (r == Retry::GroupsUnreadable) return false;
    if (r == Retry::AllFailed) throw attempt.ec;
    return attempt.found && S_ISLNK(attempt.st.st_mode);
}

uint64_t File::size() const {
    uint64_t result = 0;
    error_code ec;
    auto attempt = [&] {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            // Unlike in StatAttempt, a missing file is a failure here: once the groups are tried,
            // size throws ENOENT for it, and EISDIR for a directory.
            ec = errnoCode(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            ec = errnoCode(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            return false;
        }
        result = static_cast<uint64_t>(st.st_size);
        return true;
    };
    Retry r = withGroupRetry(attempt);
    if (r == Retry::GroupsUnreadable) return 0;
    if (r == Retry::AllFailed) throw ec;
    return result;
}

int64_t File::lastModified() const {
    int64_t result = 0;
    auto attempt = [&] {
        struct stat st {};
        // Seconds become milliseconds: 1700000000 turns into 1700000000000. Zero stands for a
        // failed stat and starts the retry.
        result = ::stat(path_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) * 1000 : 0;
        return result != 0;
    };
    withGroupRetry(attempt);
    return result;
}

std::unique_ptr<std::ifstream> File::openInput(std::ios_base::openmode mode) const {
    return openStream<std::ifstream>(path_, mode | std::ios_base::in);
}

std::unique_ptr<std::ofstream> File::openOutput(std::ios_base::openmode mode) const {
    return openStream<std::ofstream>(path_, mode | std::ios_base::out);
}

// Beside File's operations: it shares their retry under the groups.
int openRegularFile(const std::string& path, int flags, bool followLinks, mode_t mode, struct stat* status) {
    return openRegularFileAt(AT_FDCWD, path, flags, followLinks, mode, status);
}

int openRegularFileAt(int dirfd, const std::string& path, int flags, bool followLinks, mode_t mode,
                      struct stat* status) {
    // Truncation is held back until the object is known to be a regular file, so that a refused
    // open leaves the content as it was.
    const bool truncate = (flags & O_TRUNC) != 0;
    // The type is known only after the open, so O_NONBLOCK keeps the open from waiting on a FIFO
    // with no other end, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int openFlags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = -1;
    int error = 0;
    auto attempt = [&] {
        fd = ::openat(dirfd, path.c_str(), openFlags, mode);
        error = errno;
        // Only a refusal of permission leads to another group. Any other error ends the retry by
        // returning true, so the outcome is read from fd and not from withGroupRetry.
        return fd >= 0 || (error != EACCES && error != EPERM);
    };
    withGroupRetry(attempt);
    if (fd < 0) {
        // A FIFO without a writer's counterpart, a socket, a missing device.
        errno = error == ENXIO ? EINVAL : error;
        return -1;
    }
    struct stat st {};
    // Asking the descriptor and not the path makes the check hold for the very object that was
    // opened, even if the name now leads elsewhere.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = error;
        return -1;
    }
    // Filled before the truncation, so with O_TRUNC its st_size is the old length.
    if (status) *status = st;
    // The status flags are the ones just opened with (F_SETFL looks at no
    // others): no F_GETFL needed. A caller that asked for O_NONBLOCK keeps it.
    const bool keepNonBlocking = (flags & O_NONBLOCK) != 0;
    if ((!keepNonBlocking && ::fcntl(fd, F_SETFL, openFlags & ~O_NONBLOCK) != 0) ||
        (truncate && ::ftruncate(fd, 0) != 0)) {
        error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The attempt must leave its cause in errno when it returns false. If the other groups fail too,
// the first refusal is put back, because the later calls may have overwritten errno.
bool underAccountGroups(const std::function<bool()>& attempt) {
    if (attempt()) return true;
    const int refusal = errno;
    if (refusal != EACCES && refusal != EPERM) return false;
    if (retryUnderOtherGroups(attempt) == Retry::Succeeded) return true;
    errno = refusal;
    return false;
}

// The throw flag is honoured also when the group list cannot be read: a
// caller that asked for a result must not meet an exception it cannot expect.
bool File::remove(bool throwError) const {
    bool removed = false;
    error_code ec;
    auto attempt = [&] {
        ec.clear();
        // A path that does not exist is no error: the result is false, nothing is thrown and no
        // other group is tried.
        removed = fs::remove(fs::path(path_), ec);
        return !ec;
    };
    if (withGroupRetry(attempt) == Retry::Succeeded) return removed;
    if (throwError) throw ec;
    return false;
}

uint64_t File::removeAll(bool throwError) const {
    uint64_t removed = 0;
    error_code ec;
    auto attempt = [&] {
        ec.clear();
        boost::uintmax_t n = fs::remove_all(fs::path(path_), ec);
        // The library reports failure as the largest value, which becomes 0 here. The count is
        // that of the last attempt, so entries deleted in an earlier, failed pass are not
        // included.
        removed = n == static_cast<boost::uintmax_t>(-1) ? 0 : static_cast<uint64_t>(n);
        return !ec;
    };
    if (withGroupRetry(attempt) == Retry::Succeeded) return removed;
    if (throwError) throw ec;
    return removed;
}

namespace {

// One rename call (0 or -1 with errno) under the group retry: 0, or the
// system error number (thrown as the error code when asked).
template <typename Call>
int renameWithRetry(Call call, bool throwError) {
    int result = 0;
    error_code ec;
    auto attempt = [&] {
        if (call() == 0) {
            result = 0;
            return true;
        }
        // The fallback to -1 keeps a failure from returning 0, the value for success.
        result = errno != 0 ? errno : -1;
        ec = errnoCode(result);
        return false;
    };
    if (withGroupRetry(attempt) == Retry::Succeeded) return 0;
    if (throwError) throw ec;
    return result;
}

}  // namespace

int File::rename(const std::string& target, bool throwError) const {
    // An existing target file is replaced, as the system call does; renameNoReplace refuses it
    // with EEXIST.
    return renameWithRetry([&] { return ::rename(path_.c_str(), target.c_str()); }, throwError);
}

int File::renameNoReplace(const std::string& target, bool throwError) const {
    return renameWithRetry(
        [&] {
            int done = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            // A file system that lacks RENAME_NOREPLACE answers EINVAL. The target is then looked
            // up with lstat, so that a dangling link counts as present; only ENOENT leads to the
            // plain rename.
            if (done != 0 && errno == EINVAL) {
                // EINVAL also means a folder moved into itself: the plain
                // rename then gives it again.
                struct stat st {};
                if (::lstat(target.c_str(), &st) == 0) errno = EEXIST;
                else if (errno == ENOENT) done = ::rename(path_.c_str(), target.c_str());
            }
            return done;
        },
        throwError);
}

bool File::createDirectory(bool throwError) const {
    bool created = false;
    error_code ec;
    auto attempt = [&] {
        ec.clear();
        // A directory that already exists is no error: the result is false and nothing is thrown.
        // The same holds in createDirectories.
        created = fs::create_directory(fs::path(path_), ec);
        return !ec;
    };
    if (withGroupRetry(attempt) == Retry::Succeeded) return created;
    if (throwError) throw ec;
    return false;
}

bool File::createDirectories(bool throwError) const {
    bool created = false;
    error_code ec;
    auto attempt = [&] {
        ec.clear();
        created = fs::create_directories(fs::path(path_), ec);
        return !ec;
    };
    if (withGroupRetry(attempt) == Retry::Succeeded) return created;
    if (throwError) throw ec;
    return false;
}

void File::copy(const std::string& target, int overwriteOption) const {
    // Called without an error_code, the library throws its own exception on failure, which
    // includes an existing target unless overwriteOption is 1.
    fs::copy_file(fs::path(path_), fs::path(target),
                  overwriteOption == 1 ? fs::copy_options::overwrite_existing
                                       : fs::copy_options::none);
}

bool File::canWrite() const { return ::access(path_.c_str(), W_OK) == 0; }

bool File::isHidden() const {
    const std::string name = getName();
    return !name.empty() && name[0] == '.';
}

bool File::isHiddenChild(const std::string& childPath) const { return File(childPath).isHidden(); }

// Reads one page of the directory. The result tells list whether to stop: true for a finished page
// or for a path that is missing or no directory, false when an exception ended the pass and
// another group may do better. The count must be 0 on entry; it numbers the entries visited,
// skipped ones included.
bool File::listChildren(std::vector<std::string>& out, bool* error, bool filterHidden,
                        bool filterUnreadable, int64_t start, uint64_t max,
                        int64_t& count) const {
    try {
        if (!exists() || !isDirectory()) {
            if (error) *error = true;
            count = 0;
            return true;
        }
        const fs::directory_iterator end;
        for (fs::directory_iterator it{fs::path(path_)}; it != end; ++it) {
            if (count >= start) {
                const fs::path entry = it->path();
                const fs::file_status status = fs::status(entry);
                if (fs::is_regular_file(status) || fs::is_directory(status)) {
                    const std::string full = entry.string();
                    if (filterHidden && isHiddenChild(full)) {
                        ZLOG_TRACE << "Skipping hidden entry " << entry.filename().string();
                    } else if (!filterUnreadable || canReadChild(full)) {
                        out.push_back(entry.filename().string());
                    }
                }
            }
            ++count;
            // The limit is compared with the whole of out, so names already in it use up the page.
            // With entries a, b, c and max 2, the first call stops at count 2; the next, from
            // start 2 with an empty out, takes c and ends with 0.
            if (max != 0 && out.size() == max) break;
        }
        // A full page returns a position even if it ended on the last entry; the next call then
        // finds nothing and returns 0.
        if (max == 0 || out.size() != max) count = 0;
        return true;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error while listing " << path_ << ": " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Error while listing " << path_;
    }
    count = 0;
    if (error) *error = true;
    return false;
}

// Also retried when an error flag was given: the flag must mean "this page
// could not be read", not "the first group could not read it".
int64_t File::list(std::vector<std::string>& out, bool* error, bool filterHidden,
                   bool filterUnreadable, int64_t start, uint64_t max) const {
    if (error) *error = false;
    const size_t before = out.size();
    int64_t count = 0;
    if (listChildren(out, error, filterHidden, filterUnreadable, start, max, count)) return count;

    gid_t groups[kMaxGroups];
    int groupCount = kMaxGroups;
    if (!getThreadUserGroups(groups, &groupCount)) {
        ZLOG_INFO << "FILE LIST group query failed: " << path_;
        // The error flag, if given, is still true from the failed first pass, which tells this 0
        // from that of a finished listing.
        return 0;
    }
    const gid_t original = currentFsgid();
    FsgidRestorer restore(original);
    for (int i = 0; i < groupCount; ++i) {
        if (groups[i] == original) continue;
        ::setfsgid(groups[i]);
        // Drop what a failed pass left behind, so a page is never doubled.
        out.resize(before);
        if (error) *error = false;
        count = 0;
        if (listChildren(out, error, filterHidden, filterUnreadable, start, max, count)) {
            return count;
        }
    }
    return 0;
}

bool getThreadUserGroups(gid_t* groups, int* count) {
    // Linux keeps the file-system ids per thread, so they can differ from the ids of the process.
    // The invalid id -1 makes both calls return the current value unchanged.
    const uid_t uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    const gid_t gid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    ::setfsuid(uid);
    ::setfsgid(gid);

    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[16384];
    if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
        return false;
    }
    // The count goes in as the capacity of groups and comes out as the number found. With more
    // groups than fit, 1024 for the callers here, getgrouplist returns -1 and the answer is false.
    // The name in entry points into buffer, which must therefore live until the last use below.
    int result = ::getgrouplist(entry.pw_name, gid, groups, count);
    ZLOG_TRACE << "getThreadUserGroups() found " << result << " group(s) for user " << entry.pw_name;
    return result >= 0;
}

}  // namespace tov_shared
