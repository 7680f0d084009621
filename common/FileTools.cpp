/*
 * Builds the program's paths from its executable, reads and writes files, holds a lock file and
 * runs external commands. The path getters derive from two shared strings that setPaths fills, so
 * it has to run before the code that needs app_path. Each command entry point ends in runLogged,
 * which checks the input, logs and turns exceptions into a status, and then in runArgv, which
 * starts the child, splits its output into chunks and enforces timeout and stop. File failures
 * mostly come back as false or null with a log line, while replaceFile throws.
 */
#include "common/FileTools.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/locale/utf8_codecvt.hpp>
#include <boost/system/error_code.hpp>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/StoppableCommand.h"
#include "common/StringTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"

extern char** environ;

namespace tov_shared {

namespace fs = boost::filesystem;

// Plain strings without a lock: setPaths and clearPaths must not run while another thread calls a
// getter. app_path stays empty until setPaths, and getDataDir has a fallback for that case.
std::string FileTools::exe_path;
std::string FileTools::app_path;
const std::string FileTools::LOCK_FILE = ".vessolin.lock";
const std::string FileTools::AV_FILE = "avlist.json";

namespace {

// Upper bound on open-and-lock rounds in lockFile, so a path that keeps being replaced ends in a
// failure instead of an endless loop.
const int kLockAttempts = 16;

// Sole owner of one descriptor, closed when the scope ends. Copying is deleted because two owners
// would close the same number twice, and by then it may belong to another file.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { reset(); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    // May be called early and repeatedly: the number becomes -1 after the close, so the destructor
    // then does nothing. runArgv depends on this to close its pipe ends at set moments.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};


// The locked descriptor still names the file at path (same device and inode).
bool lockedFileIsPath(int fd, const std::string& path) {
    // lstat looks at the name itself, so a symbolic link put at the path does not count as the
    // held file even when it points to it. A failed query, such as a path already unlinked, counts
    // as no match.
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Strips white space at both ends, as the current global locale defines it, so a carriage return
// left from a CRLF line goes too. Text of blanks alone gives an empty string, since begin then
// reaches end.
std::string trim(const std::string& text) {
    const std::locale loc;
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(text[begin], loc)) ++begin;
    while (end > begin && std::isspace(text[end - 1], loc)) --end;
    return text.substr(begin, end - begin);
}

std::string readExeLink() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    // Failure gives an empty string, which the callers treat as unknown.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string signalPath(const std::string& name) { return FileTools::getAppPath() + "/" + name; }

}  // namespace

// ---- paths ------------------------------------------------------------------

std::string FileTools::resolveExePath(const std::string& argv0) {
    // The kernel's link comes first because argv0 is whatever the caller of exec passed. Without
    // it an absolute argv0 is taken as it is, and a relative one is joined to the current folder:
    // "bin/x" started in "/opt" gives "/opt/bin/x". Empty when that folder can't be read either.
    std::string linked = readExeLink();
    if (!linked.empty()) return linked;
    if (File(argv0).isAbsolute()) return argv0;
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) return File::join(cwd, argv0);
    return std::string();
}

// The application folder is a sibling of the executable: "/opt/x/agent" with "app" gives app_path
// "/opt/x/app", and getDataDir then returns "/opt/x".
void FileTools::setPaths(const std::string& exePath, const std::string& appFolderName) {
    exe_path = exePath;
    app_path = File::join(File(exePath).getParent(), appFolderName);
}

void FileTools::clearPaths() {
    exe_path.clear();
    app_path.clear();
}

std::string FileTools::getExePath() { return exe_path; }
std::string FileTools::getAppPath() { return app_path; }

std::string FileTools::getDataDir() {
    // The logger may ask before start-up has set the paths; the folder of
    // the executable is the data folder then too.
    if (app_path.empty()) return File(readExeLink()).getParent();
    return File(app_path).getParent();
}

std::string FileTools::getConfigDir() { return getDataDir(); }
std::string FileTools::getWebRoot() { return app_path + "/" + "web"; }
std::string FileTools::getAntivirusFile() { return app_path + "/" + AV_FILE; }

std::string FileTools::getDefaultConfigFile() {
    return getConfigDir() + "/" + (ZavicLibrary::debug ? ".vessolin-config-debug" : ".vessolin-config");
}

// A given name is always placed under the data folder, even one with a leading slash; an empty
// name selects the default file, which depends on the debug flag.
std::string FileTools::getConfigFile(const std::string& fileName) {
    if (fileName.empty()) return getDefaultConfigFile();
    return getDataDir() + "/" + fileName;
}

std::string FileTools::getLocalSettingsFile() {
    return getDataDir() + "/" +
           (ZavicLibrary::debug ? ".vessolin-local-debug.txt" : ".vessolin-local.txt");
}

std::string FileTools::getUpdateStatusFile() {
    return File(app_path).getParent() + "/" + "vessolin.update.status";
}

std::string FileTools::getUpdateLastFile() {
    return File(app_path).getParent() + "/" + "vessolin.update.last";
}

std::string FileTools::getMountRoot() { return "/media/.vessolin"; }

// Boost throws filesystem_error when the temporary folder is missing or is not a folder, and
// getUniquePath and getUniqueName pass that on.
std::string FileTools::getTempDirectory() { return fs::temp_directory_path().string(); }

// Returns a full path in the temporary folder, not a bare name. unique_path replaces each percent
// sign with a random hexadecimal digit.
std::string FileTools::getUniqueName() { return getUniquePath("%%%%-%%%%-%%%%-%%%%"); }

std::string FileTools::getUniquePath(const std::string& model) {
    // Nothing is created here, so the path is not reserved; the caller still has to create the
    // file or folder.
    return File::join(getTempDirectory(), fs::unique_path(model).string());
}

std::string FileTools::getHostName() {
    char buf[256];
    // Zeroing the buffer and passing one byte less than its size keep the text terminated even
    // when the host name is cut off or the call fails.
    std::memset(buf, 0, sizeof(buf));
    ::gethostname(buf, sizeof(buf) - 1);
    std::string name(buf);
    static const std::string kLocal = ".local";
    // Drops one trailing ".local": "desk.local" becomes "desk". A host called just ".local" ends
    // up empty and gets the fallback name below.
    if (name.size() >= kLocal.size() &&
        name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0) {
        name.erase(name.size() - kLocal.size());
    }
    name = trim(name);
    return name.empty() ? "Personal Computer" : name;
}

// Looks up the effective user, not the real one. The account's comment field comes back whole,
// including any commas, and may be empty; "Anonymous" is for a failed lookup or an unknown uid.
std::string FileTools::getUserFullName() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buf[16384];
    if (::getpwuid_r(::geteuid(), &entry, buf, sizeof(buf), &found) != 0 || found == nullptr) {
        return "Anonymous";
    }
    return entry.pw_gecos ? entry.pw_gecos : "";
}

// ---- lock and signal files --------------------------------------------------

int FileTools::lockFile(const std::string& path, const std::function<void()>& afterOpen) {
    // Returns the open, locked descriptor, or a negative number. The caller keeps it open for as
    // long as the lock is needed and ends it with unlockFile, giving the same path.
    ZLOG_INFO << "Using lock file: " << path;
    // A holder that releases unlinks the path before it closes, so a lock won
    // on a descriptor whose file is gone meanwhile is no lock: it is dropped
    // and the path opened again. Bounded: each retry means another process
    // made progress.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Owner-only and never through a symbolic link: with a file others can
        // open, any local user could hold the lock and keep the agent from
        // starting. Close-on-exec, so a child process never keeps the lock.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            ZLOG_INFO << "Error obtaining file lock: " << path;
            return fd;
        }
        // The mode given to open counts only when the file is created, so a file left with wider
        // permissions is narrowed here. A failure is logged and locking goes on.
        if (::fchmod(fd, 0600) != 0) {
            ZLOG_WARNING << "Unable to restrict lock file permissions: " << path << ": "
                         << std::strerror(errno);
        }
        // Runs between open and lock, once per attempt, so it can be called several times in one
        // lockFile call.
        if (afterOpen) afterOpen();
        // LOCK_NB makes this fail at once when another process holds the lock. That ends the call
        // without another attempt; only a replaced file leads to a new round.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ZLOG_INFO << "Error locking file: " << path;
            ::close(fd);
            ZLOG_INFO << "Error obtaining file lock: " << path;
            return -1;
        }
        // Must come after flock: before the lock is won, a releasing holder could still unlink the
        // path, and two processes could then each hold a lock on a different file.
        if (lockedFileIsPath(fd, path)) {
            ZLOG_INFO << "File lock secured: " << path;
            return fd;
        }
        ZLOG_INFO << "Lock file was replaced while locking, trying again: " << path;
        ::close(fd);
    }
    ZLOG_INFO << "Error obtaining file lock: " << path;
    return -1;
}

void FileTools::unlockFile(int fd, const std::string& path) {
    // A failed lockFile result can be passed in as it is; the path is then left alone, because it
    // may be another process's lock.
    if (fd < 0) return;
    // Unlink first: a process that opens the path after this gets a new file
    // and a new lock, and one that still holds the old file sees it unlinked.
    ::unlink(path.c_str());
    ::close(fd);
}

bool FileTools::createSignalFile(const std::string& name) {
    const std::string path = signalPath(name);
    ZLOG_INFO << "Creating signal file: " << path;
    // The signal is the file's existence, so it is left empty; one that already exists is
    // truncated and still counts as created.
    auto out = File(path).openOutput(std::ios_base::out | std::ios_base::trunc);
    if (!out) {
        ZLOG_INFO << "Signal request failed: unable to create signal file: " << path;
        return false;
    }
    out->close();
    return true;
}

// A failed test reads as "not there", so callers can't tell the two apart except in the log.
bool FileTools::signalFileExists(const std::string& name) {
    const std::string path = signalPath(name);
    try {
        ZLOG_INFO << "Testing existence of signal file: " << path;
        bool exists = File(path).exists();
        ZLOG_INFO << "Signal file " << path << " exists=" << ZLog::boolToString(exists);
        return exists;
    } catch (...) {
        ZLOG_INFO << "Signal request exist test failed: unable to test signal file: " << path;
        return false;
    }
}

// False covers two cases: no such file, and a removal that failed. remove(true) throws for the
// second, and the catch logs it.
bool FileTools::removeSignalFile(const std::string& name) {
    const std::string path = signalPath(name);
    try {
        ZLOG_INFO << "Removing signal file: " << path;
        return File(path).remove(true);
    } catch (...) {
        ZLOG_INFO << "Signal request remove failed: unable to remove signal file: " << path;
        return false;
    }
}

// ---- file reading and writing -----------------------------------------------

bool FileTools::splitKeyValue(std::string line, const std::string& separator,
                              const std::string& commentPrefix, bool trimLine, std::string& key,
                              std::string& value) {
    // Tested before trimming, so an indented comment line is not recognised here. False means a
    // comment; key and value are then untouched.
    if (!commentPrefix.empty() && line.compare(0, commentPrefix.size(), commentPrefix) == 0) {
        return false;
    }
    if (trimLine) line = trim(line);
    size_t pos = separator.empty() ? std::string::npos : line.find(separator);
    // Without a separator, or with one at the very start, the whole line becomes the key and value
    // keeps what the caller had in it. With "=", the line "a = b" gives "a" and "b", while "=b"
    // gives the key "=b".
    if (pos == std::string::npos || pos == 0) {
        key = line;
        return true;
    }
    key = trim(line.substr(0, pos));
    value = trim(line.substr(pos + separator.size()));
    return true;
}

bool FileTools::readLines(const std::string& path, std::vector<std::string>& lines,
                          bool skipEmpty) {
    // Non-blocking open: a FIFO named by a configuration must not stall the
    // reader before the regular-file check refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ZLOG_WARNING << "Unable to read file: " << path;
        return false;
    }
    // Closes the descriptor on each of the returns below.
    FdGuard closer(fd);
    struct stat st;
    // Asks the open descriptor rather than the path, so the file that was checked is the file that
    // is read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ZLOG_WARNING << "Unable to read file: " << path << ", not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > maxTextFileSize) {
        ZLOG_WARNING << "Unable to read file: " << path << ", larger than " << maxTextFileSize
                     << " bytes";
        return false;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ZLOG_WARNING << "Unable to read file: " << path << ", " << std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        // The file may grow after the size check.
        if (text.size() + static_cast<size_t>(n) > maxTextFileSize) {
            ZLOG_WARNING << "Unable to read file: " << path << ", larger than " << maxTextFileSize
                         << " bytes";
            return false;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    // Lines are handed over only after the whole file was read, so a failure adds nothing to the
    // caller's vector. On success they are appended to what it already holds.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Lines are stored trimmed whatever skipEmpty says; that flag only decides whether blank
        // ones are kept.
        std::string trimmed = trim(line);
        if (skipEmpty && trimmed.empty()) continue;
        lines.push_back(trimmed);
    }
    return true;
}

std::map<std::string, std::string> FileTools::readKeyValueFile(const std::string& path,
                                                               const std::string& separator,
                                                               const std::string& commentPrefix,
                                                               bool trimLine) {
    // An empty path or separator is a caller's mistake and throws, whereas an unreadable file just
    // gives an empty map.
    if (path.empty()) throw invalid_argument_exception("Path must be non-null");
    if (separator.empty()) throw invalid_argument_exception("Seperation string must be non-null");
    std::map<std::string, std::string> values;
    std::vector<std::string> lines;
    readLines(path, lines, true);
    for (std::string line : lines) {
        if (!commentPrefix.empty() && line.compare(0, commentPrefix.size(), commentPrefix) == 0) {
            continue;
        }
        if (trimLine) line = trim(line);
        size_t pos = line.find(separator);
        // Lines without a separator or without a key are skipped, unlike in splitKeyValue, which
        // returns them as a key.
        if (pos == std::string::npos || pos == 0) continue;
        // Splits at the first separator, so later ones stay in the value: "a=b=c" gives "a" and
        // "b=c". The value keeps blanks after the separator, and a repeated key takes the last
        // line's value.
        values[trim(line.substr(0, pos))] = line.substr(pos + separator.size());
    }
    return values;
}

bool FileTools::writeLines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios_base::out | std::ios_base::trunc);
    if (!out.is_open()) {
        ZLOG_WARNING << "Unable to write file: " << path;
        return false;
    }
    for (const auto& line : lines) {
        out << line << '\n';
        // Flushing per line passes each one to the system at once, so the lines already written
        // survive if the process ends midway.
        out.flush();
    }
    out.close();
    return true;
}

// Null means failure, with size set to 0. An empty file gives a non-null array and size 0, which
// is why at least one byte is allocated. The bytes carry no terminating zero.
std::unique_ptr<char[]> FileTools::readFile(const std::string& path, uint64_t& size) {
    size = 0;
    try {
        // Throws for anything but a regular file, so a folder or FIFO goes to the catch before it
        // is opened.
        size = File(path).size();
        std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
        if (!in.is_open()) return nullptr;
        std::unique_ptr<char[]> data(new char[size > 0 ? size : 1]);
        in.read(data.get(), static_cast<std::streamsize>(size));
        // A file that shrank meanwhile would leave bytes never written.
        if (static_cast<uint64_t>(in.gcount()) != size) {
            ZLOG_WARNING << "Error reading file: " << path << ": read " << in.gcount() << " of "
                         << size << " bytes";
            size = 0;
            return nullptr;
        }
        return data;
    } catch (...) {
        ZLOG_WARNING << "Error reading file: " << path;
        size = 0;
        return nullptr;
    }
}

bool FileTools::writeFile(const std::string& path, const char* bytes, uint64_t length) {
    try {
        std::ofstream out(path, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
        if (!out.is_open()) return false;
        out.write(bytes, static_cast<std::streamsize>(length));
        // The stream buffers, so a full disk may show only when close flushes the rest. The state
        // is therefore tested after the close, not after the write.
        out.close();
        if (!out) {
            ZLOG_WARNING << "Error writing file: " << path;
            return false;
        }
        return true;
    } catch (...) {
        ZLOG_WARNING << "Error writing file: " << path;
        return false;
    }
}

// Fills the caller's buffer, which must have room for largest bytes, and returns that same
// pointer. Null comes only from an exception; a file that can't be opened gives the buffer with
// length 0, so length is what tells how much is valid.
char* FileTools::readFileRange(const std::string& path, uint64_t offset, uint64_t largest,
                               uint64_t& length, char* buffer) {
    length = 0;
    try {
        // The remainder is computed only when offset lies below size, so the unsigned subtraction
        // can't wrap. With size 25 and largest 10, offset 10 reads 10 bytes, offset 20 reads 5 and
        // offset 25 reads none.
        uint64_t size = File(path).size();
        // An offset at or beyond the end reads nothing.
        uint64_t toRead = offset >= size ? 0 : std::min(size - offset, largest);
        std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
        if (!in.is_open()) return buffer;
        if (toRead > 0) {
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(buffer, static_cast<std::streamsize>(toRead));
            // Takes the count really read, which is smaller than asked when the file shrank after
            // the size query.
            length = static_cast<uint64_t>(in.gcount());
        }
        return buffer;
    } catch (...) {
        ZLOG_WARNING << "Error reading file: " << path;
        return nullptr;
    }
}

// Same range rule as the overload above, but the array is allocated here and owned by the caller.
// A file that can't be opened gives null; a range past the end gives a one-byte array with length
// 0.
std::unique_ptr<char[]> FileTools::readFileRange(const std::string& path, uint64_t offset,
                                                 uint64_t largest, uint64_t& length) {
    length = 0;
    try {
        uint64_t size = File(path).size();
        uint64_t toRead = offset >= size ? 0 : std::min(size - offset, largest);
        std::ifstream in(path, std::ios_base::in | std::ios_base::binary);
        if (!in.is_open()) return nullptr;
        std::unique_ptr<char[]> data(new char[toRead > 0 ? toRead : 1]);
        if (toRead > 0) {
            in.seekg(static_cast<std::streamoff>(offset));
            in.read(data.get(), static_cast<std::streamsize>(toRead));
            length = static_cast<uint64_t>(in.gcount());
        }
        return data;
    } catch (...) {
        ZLOG_WARNING << "Error reading file: " << path;
        return nullptr;
    }
}

bool FileTools::writeFileRange(const std::string& path, uint64_t offset, uint64_t length,
                               const char* bytes) {
    // No O_TRUNC: bytes outside the range stay as they are, so a file can be written in pieces. A
    // missing file is created, even for length 0, with the umask applied to the mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        ZLOG_WARNING << "Error opening file to write: " << path;
        return false;
    }
    uint64_t done = 0;
    while (done < length) {
        // pwrite may store less than asked, so both the source and the file position advance by
        // done until the range is complete. Pieces stored before a failure remain in the file.
        ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ZLOG_WARNING << "Error writing file: " << path;
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    if (::close(fd) != 0) {
        ZLOG_WARNING << "Error writing file: " << path;
        return false;
    }
    return true;
}

// ---- external process runner ------------------------------------------------

namespace {

bool needsQuoting(const std::string& arg) {
    // An empty argument has to appear as a pair of quotes, or it would vanish from the printed
    // command.
    if (arg.empty()) return true;
    for (char c : arg) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,%+@", c))) return true;
    }
    return false;
}

// Kills and reaps the child's process group unless it was reaped already.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() {
        // Covers exits by exception: without it the child would run on and later stay a zombie.
        // After a successful wait pid_ is -1 and nothing happens here.
        if (pid_ > 0) {
            killGroup();
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void killGroup() const {
        // The negative number addresses the whole group, so helpers started by the tool end with
        // it, provided they stayed in that group. This works because both ways of starting make
        // the child a group leader.
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
    }
    // The wait status when the child has ended, after at most waitMillis
    // (negative: no limit); false when it is still running.
    bool wait(int64_t waitMillis, int& status) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis);
        int pause = 1;
        for (;;) {
            // Without a limit waitpid blocks; with one it only polls, and the pause below grows 1,
            // 2, 4, 8, 16, 32 and then 50 ms, so short commands are noticed quickly and long ones
            // cost little.
            pid_t r = ::waitpid(pid_, &status, waitMillis < 0 ? 0 : WNOHANG);
            if (r == pid_) {
                // Forgotten as soon as it is reaped: the system may reuse the number, and a later
                // kill would hit a stranger's group.
                pid_ = -1;
                return true;
            }
            if (r < 0 && errno != EINTR) {
                pid_ = -1;
                // The child can't be waited for, for instance because it was reaped elsewhere. It
                // counts as ended, with -1 as the mark that runArgv tests for.
                status = -1;
                return true;
            }
            if (r == 0) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                pause = std::min(pause * 2, 50);
            }
        }
    }

private:
    pid_t pid_;
};


// Ties the two spawn objects to a scope, so they are released on an early return or an exception
// as well.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::string maskText(const std::string& text, const std::string& mask) {
    // An empty mask means there is nothing to hide, so the text is returned unchanged.
    return mask.empty() ? text : StringTools::replaceAll(text, mask, "<masked>");
}

// Hands out chunks as the C line reader would: up to capacity bytes, ending
// after a line feed when one comes first.
void emitChunk(const std::string& chunk, char* buffer, std::vector<std::string>* lines,
               const std::string& mask) {
    // The buffer needs room for the chunk and the zero after it; runArgv guarantees this by
    // cutting chunks at bufferSize - 1. Each chunk overwrites the previous one, so the buffer ends
    // up with the last.
    std::memcpy(buffer, chunk.data(), chunk.size());
    buffer[chunk.size()] = '\0';
    std::string trimmed = trim(chunk);
    if (!trimmed.empty()) ZLOG_INFO << "   " << maskText(trimmed, mask);
    // Collected lines are the raw output: line feed kept and mask not applied. The mask affects
    // log text only.
    if (lines) lines->push_back(chunk);
}

// Who a tool for an account runs as, and where.
struct AccountLaunch {
    // Both members are references, so the identity and the home string have to outlive the run.
    // runCommandAs meets this by blocking until the command has ended.
    const AccountIdentity& account;
    const std::string& home;
};

// The process's environment with HOME and TMPDIR naming home.
std::vector<std::string> accountEnvironment(const std::string& home) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        // The old entries are left out rather than followed by new ones, because a lookup normally
        // finds the first match and would still see the process's own folders.
        if (text.compare(0, 5, "HOME=") == 0 || text.compare(0, 7, "TMPDIR=") == 0) continue;
        env.push_back(text);
    }
    env.push_back("HOME=" + home);
    env.push_back("TMPDIR=" + home);
    return env;
}

// Forks a child that is set up as posix_spawn sets up the process's own
// tools (process group, output, descriptors, signals), then drops to the
// account for good and execs. Everything is prepared before the fork: the
// child makes system calls only (raw ones for the ids, which affect the
// calling thread alone, and that is the whole child). -1 when no child.
pid_t forkAsAccount(char* const* args, char* const* envp, int outFd, const AccountIdentity& account,
                    const char* home) {
    const uid_t uid = account.uid;
    const gid_t gid = account.gid;
    // Taken out before the fork: another thread may hold the allocator's lock at that moment, and
    // a child that allocates could then hang for good.
    const gid_t* groups = account.groups.empty() ? nullptr : account.groups.data();
    const size_t groupCount = account.groups.size();
    const pid_t pid = ::fork();
    if (pid != 0) {
        // Also done by the child: the group exists whichever runs first.
        if (pid > 0) ::setpgid(pid, pid);
        return pid;
    }
    ::setpgid(0, 0);
    // Must precede close_range, which closes outFd itself. The copies made by dup2 don't inherit
    // close-on-exec, so they survive the exec. 126 is the shell's code for a command that can't be
    // executed.
    if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(outFd, STDERR_FILENO) < 0) ::_exit(126);
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    // Ignored signals stay ignored across exec, so a tool would inherit such settings from the
    // process; the blocked-signal mask is inherited too and is cleared next.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The order matters: groups first, then gid, then uid. Once the uid has left root, the right
    // to change the groups and the gid is gone.
    if (::syscall(SYS_setgroups, groupCount, groups) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
        ::_exit(126);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // Reads back real, effective and saved ids. A saved id left at root would let the tool switch
    // back, so the child exits unless all of them match.
    if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid ||
        ::getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid)
        ::_exit(126);
    // Done after the drop, so the account's own rights decide whether the folder can be entered.
    if (::chdir(home) != 0) ::_exit(126);
    ::execvpe(args[0], args, envp);
    ::_exit(errno == ENOENT ? 127 : 126);
}

// Starts argv in a process group of its own with output and error output on
// one pipe, reads it and waits; as the account when one is given. status is
// set once it is known. A set stop ends the child's group at the next look
// (every 100 ms).
int runArgv(const std::vector<std::string>& argv, const std::string& logForm, char* buffer,
            int bufferSize, std::vector<std::string>* lines, const std::string& mask,
            int64_t timeoutMillis, const AccountLaunch* launch, int& status,
            const std::atomic<bool>* stop) {
    // Refused before anything is created: dropping to uid 0 would drop nothing.
    if (launch && launch->account.uid == 0) {
        ZLOG_WARNING << "Process not started, an account's tool never runs as root: " << logForm;
        return status = -1;
    }
    int fds[2];
    // Close-on-exec on both ends keeps a command started by another thread from inheriting the
    // write end, which would hold back the end of output here.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ZLOG_WARNING << "Process not started, no pipe: " << std::strerror(errno);
        return status = -1;
    }
    FdGuard readEnd(fds[0]);
    FdGuard writeEnd(fds[1]);

    std::vector<char*> args;
    // The pointers refer to argv's own strings, so argv must not change until the child has
    // started. The closing null marks the end of the list for exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (launch) {
        // Owns the text that envp points to, so it has to stay alive until forkAsAccount has
        // returned.
        const std::vector<std::string> env = accountEnvironment(launch->home);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid = forkAsAccount(args.data(), envp.data(), writeEnd.get(), launch->account,
                            launch->home.c_str());
        if (pid < 0) {
            ZLOG_WARNING << "Process not started: " << maskText(argv[0], mask) << ": " << std::strerror(errno);
            return status = -1;
        }
    } else {
        SpawnSetup setup;
        ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO);
        // Nothing of the agent beyond the standard streams reaches the child,
        // whether or not its opener asked for close-on-exec.
        ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Signals ignored or handled in this process start with their default action in the child;
        // otherwise a tool could, for example, go on after SIGPIPE.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
        ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF);
        ::posix_spawnattr_setpgroup(&setup.attr, 0);
        ::posix_spawnattr_setsigmask(&setup.attr, &none);
        ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
        int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
        // posix_spawnp returns the error number instead of setting errno. It is mapped to the
        // shell's codes: 127 for not found, 126 for found but not executable, else -1.
        if (rc != 0) {
            ZLOG_INFO << "Process not started: " << maskText(argv[0], mask) << ": " << std::strerror(rc);
            return status = (rc == ENOENT ? 127 : rc == EACCES || rc == ENOEXEC ? 126 : -1);
        }
    }
    ChildProcess child(pid);
    // As long as this process keeps a write end, read never reports the end of output and the loop
    // below would not finish.
    writeEnd.reset();

    const bool limited = timeoutMillis > 0;
    // One deadline for reading and for the wait afterwards, so a child that closes its output
    // early gets no extra time. It has meaning only when limited is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    auto remainingMillis = [&]() -> int64_t {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        return left > 0 ? left : 0;
    };

    // One byte is kept for the terminating zero. runLogged refuses sizes under 2, so this is at
    // least 1 and the cutting loop moves forward.
    const size_t capacity = static_cast<size_t>(bufferSize) - 1;
    std::string pending;
    char chunk[65536];
    bool timedOut = false;
    bool stopped = false;
    for (;;) {
        // Everything complete in pending goes out first.
        for (;;) {
            // With bufferSize 5 the capacity is 4: "abcdef\n" goes out as "abcd" and then "ef\n".
            // For "abcd\n" the line feed sits at index 4, beyond the capacity, so it follows as a
            // chunk of its own. A shorter piece without a line feed waits for more input.
            size_t feed = pending.find('\n');
            size_t take = feed != std::string::npos && feed < capacity ? feed + 1
                          : pending.size() >= capacity                  ? capacity
                                                                        : 0;
            if (take == 0) break;
            emitChunk(pending.substr(0, take), buffer, lines, mask);
            pending.erase(0, take);
        }
        // Looked at on each round, so a child that writes without pause can't outrun its time
        // limit.
        if (limited && remainingMillis() == 0) {
            timedOut = true;
            break;
        }
        if (stop && stop->load()) {
            stopped = true;
            break;
        }
        struct pollfd pfd = {readEnd.get(), POLLIN, 0};
        // poll takes an int, so a long timeout is cut into waits of at most 60 seconds and the
        // loop checks the deadline again after each. -1 waits without limit.
        int wait = limited ? static_cast<int>(std::min<int64_t>(remainingMillis(), 60000)) : -1;
        if (stop) wait = wait < 0 ? 100 : std::min(wait, 100);
        int ready = ::poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // deadline checked above
        ssize_t n = ::read(readEnd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // Zero means that all writers have closed the pipe, including processes the tool left in
        // the background; a read error ends the loop too.
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
    }
    // The last line may lack a line feed. It fits the buffer, because the loop above left less
    // than capacity bytes. After a timeout or stop the fragment is dropped.
    if (!timedOut && !stopped && !pending.empty()) emitChunk(pending, buffer, lines, mask);
    // Closed before the wait: a process that still writes then gets SIGPIPE or an error instead of
    // blocking on a full pipe.
    readEnd.reset();

    int waitStatus = 0;
    if (stopped) {
        // Kill first, then wait without limit: the leader is sure to end, and waiting reaps it so
        // that no zombie stays.
        child.killGroup();
        child.wait(-1, waitStatus);
        ZLOG_INFO << "Process stopped: " << logForm;
        return status = kCommandStopped;
    }
    // Reached with timedOut unset when the output has ended, though the child may still be
    // running; it then gets just the time left before the deadline.
    if (timedOut || !child.wait(limited ? remainingMillis() : -1, waitStatus)) {
        child.killGroup();
        child.wait(-1, waitStatus);
        ZLOG_WARNING << "Process timed out after " << timeoutMillis << " ms: " << logForm;
        return status = FileTools::COMMAND_TIMED_OUT;
    }
    // Must come before the status macros, which would read bits from a value that waitpid never
    // delivered.
    if (waitStatus == -1) return status = -1;
    if (WIFEXITED(waitStatus)) return status = WEXITSTATUS(waitStatus);
    // The shell's convention for a death by signal: SIGKILL, number 9, gives 137.
    if (WIFSIGNALED(waitStatus)) return status = 128 + WTERMSIG(waitStatus);
    return status = -1;
}

// Lets no std::exception or other C++ error out of a run; callers see -1 or the status known by
// then. That is why status is passed down by reference instead of being taken from runArgv's
// result.
int runLogged(const std::vector<std::string>& argv, const std::string& display, char* buffer,
              int bufferSize, std::vector<std::string>* lines, const std::string& mask,
              int64_t timeoutMillis, const AccountLaunch* launch = nullptr,
              const std::atomic<bool>* stop = nullptr) {
    int status = -1;
    try {
        const std::string logForm = maskText(display, mask);
        if (buffer == nullptr || bufferSize < 2 || argv.empty() || argv[0].empty()) {
            ZLOG_WARNING << "Process not started, no command or line buffer: " << logForm;
            return -1;
        }
        ZLOG_INFO << "Process starting: " << logForm;
        runArgv(argv, logForm, buffer, bufferSize, lines, mask, timeoutMillis, launch, status, stop);
        ZLOG_INFO << "Process complete: " << logForm << " returned code: " << status;
    } catch (const std::bad_alloc& e) {
        ZLOG_WARNING << "Bad_alloc exception caught when trying to run command: <blocked>"
                     << ", error message: " << e.what();
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Exception caught when trying to run command: <blocked>"
                     << ", error message: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unknown exception caught when trying to run command: <blocked>";
    }
    return status;
}

}  // namespace

// Builds text for display; the runners execute argv itself, so this quoting never decides what is
// run. A quote inside an argument closes the string, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string CommandLine::toString() const {
    std::string out;
    for (const auto& arg : argv_) {
        if (!out.empty()) out += ' ';
        if (!needsQuoting(arg)) {
            out += arg;
        } else {
            out += '\'' + StringTools::replaceAll(arg, "'", "'\\''") + '\'';
        }
    }
    return out;
}

int FileTools::runCommand(const CommandLine& command, char* buffer, int bufferSize,
                          std::vector<std::string>* lines, const std::string& mask, bool,
                          const User*, int64_t timeoutMillis) {
    // No shell is involved: each argument reaches the program as one word, whatever characters it
    // holds. The unnamed bool and User parameters have no effect.
    return runLogged(command.argv(), command.toString(), buffer, bufferSize, lines, mask,
                     timeoutMillis);
}

int runStoppableCommand(const CommandLine& command, char* buffer, int bufferSize,
                        std::vector<std::string>* lines, const std::string& mask, int64_t timeoutMillis,
                        const std::atomic<bool>& stop) {
    // A stop that is already set prevents the start altogether; one set later is noticed by
    // runArgv's loop while it reads output.
    if (stop.load()) return kCommandStopped;
    return runLogged(command.argv(), command.toString(), buffer, bufferSize, lines, mask, timeoutMillis,
                     nullptr, &stop);
}

int FileTools::runCommandAs(const CommandLine& command, const AccountIdentity& account,
                            const std::string& home, char* buffer, int bufferSize,
                            std::vector<std::string>* lines, const std::string& mask,
                            int64_t timeoutMillis) {
    const AccountLaunch launch{account, home};
    return runLogged(command.argv(), command.toString(), buffer, bufferSize, lines, mask,
                     timeoutMillis, &launch);
}

int FileTools::runCommand(std::string command, const std::string& mode, char* buffer,
                          int bufferSize, std::vector<std::string>* lines,
                          const std::string& mask, bool, const User*, int64_t timeoutMillis) {
    // Takes popen-style modes, of which only reading is supported: output is captured and nothing
    // is written to the command's input.
    if (mode.empty() || mode[0] != 'r') {
        ZLOG_WARNING << "Process not started, unsupported open mode: " << mode;
        return -1;
    }
    // The shell parses this text, so pipes and variables work, and the caller has to quote any
    // value it inserts. A program the shell can't find shows up as the shell's own exit code, 127.
    return runLogged({"/bin/sh", "-c", command}, command, buffer, bufferSize, lines, mask,
                     timeoutMillis);
}

void FileTools::imbueUtf8PathLocale() {
    // Replaces the conversion used by Boost paths in the whole process, so wide and narrow names
    // convert as UTF-8 whatever the environment's locale. The new facet is owned by the locale,
    // which deletes it.
    boost::filesystem::path::imbue(
        std::locale(std::locale::classic(), new boost::locale::utf8_codecvt<wchar_t>()));
}

// Writes a sibling file, syncs it and renames it over the path. Being in the same folder it is on
// the same file system, so the rename is atomic and readers see either the old or the new content.
// The temporary name is fixed, so only one writer per path may be active. Failures throw
// std::system_error.
void FileTools::replaceFile(const std::string& path, const std::string& content, mode_t mode,
                            const std::function<void(const std::string&)>& beforeReplace) {
    const std::string tempPath = path + ".tmp";
    // A leftover of an interrupted write is ours to replace.
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), tempPath + ": cannot remove");
    // O_EXCL insists on creating the file: if something appears at that name after the unlink,
    // this fails instead of writing into it.
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), tempPath + ": cannot create");
    // Reads errno before its own close and unlink can change it, removes the temporary file and
    // throws, so the steps below don't continue after it.
    const auto fail = [&](const char* what) {
        // A write that stored nothing sets no errno.
        const int reason = errno != 0 ? errno : EIO;
        if (fd >= 0) ::close(fd);
        ::unlink(tempPath.c_str());
        throw std::system_error(reason, std::generic_category(), tempPath + ": " + what);
    };
    // open reduces the mode by the umask, for example 0664 to 0644 under 022; this sets exactly
    // what was asked for.
    if (::fchmod(fd, mode) != 0) fail("cannot set permissions");
    for (size_t done = 0; done < content.size();) {
        // Cleared so that a write returning 0 doesn't report an old error; fail then uses EIO.
        errno = 0;
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write failed");
        done += static_cast<size_t>(n);
    }
    // Has to come before the rename, or a crash could leave the new name on a file whose content
    // never reached the disk.
    if (::fsync(fd) != 0) fail("sync failed");
    const int closing = fd;
    // Marked as closed beforehand, because Linux releases the number even when close fails, and
    // fail would otherwise close it a second time.
    fd = -1;
    if (::close(closing) != 0) fail("close failed");
    // Sees the complete, closed file under its temporary name. If it throws, the rename is not
    // reached and the old file stays in place.
    if (beforeReplace) beforeReplace(tempPath);
    if (::rename(tempPath.c_str(), path.c_str()) != 0) fail("cannot replace the file");
    // The rename itself is durable only once the folder is synced.
    const int dir = ::open(File(path).getParent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new content is in place, so a folder that can't be opened is not treated as a
    // failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace tov_shared
