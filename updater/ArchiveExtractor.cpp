#include "ArchiveExtractor.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <boost/algorithm/string/predicate.hpp>
#include <vector>

#include "ArchiveEntries.h"
#include "common/config_values.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const std::size_t kNameBuffer = 4096;
// The core archive's tools, known by the end of their entry's name.
const char* const kToolNames[] = {"arp-scan", "smbclient", "mount.cifs", "nmblookup"};
const std::size_t kCopyBuffer = 65536;
// What one archive may unpack to: a generous multiple of a release, and
// never the installation's file system's last free bytes.
const uint64_t kMaxUnpackedBytes = 4ull << 30;
const uint64_t kFreeSpaceMargin = 64ull << 20;

// The archive read through one descriptor and a window of its bytes. The
// stdio reader minizip uses by default makes a seek and a read system call
// for every small read after a seek; a damaged entry's header can ask for
// tens of thousands of those, each answered with nothing at the end of the
// file. Here a seek only moves the position, and a read past the end makes
// no call.
struct ArchiveReader {
    int fd = -1;
    uint64_t size = 0;
    uint64_t position = 0;
    std::vector<char> window;
    uint64_t windowStart = 0;
    std::size_t windowLength = 0;
    bool failed = false;
};

const std::size_t kReadWindow = 65536;

voidpf openReader(voidpf, const void* name, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ || !name) return nullptr;
    const int fd = ::open(static_cast<const char*>(name), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* reader = new ArchiveReader;
    reader->fd = fd;
    reader->size = static_cast<uint64_t>(status.st_size);
    return reader;
}

// Fills the window from at; false on a read error.
bool fillWindow(ArchiveReader& reader, uint64_t at) {
    reader.window.resize(kReadWindow);
    reader.windowStart = at;
    reader.windowLength = 0;
    while (reader.windowLength < kReadWindow) {
        const ssize_t n = ::pread(reader.fd, reader.window.data() + reader.windowLength,
                                  kReadWindow - reader.windowLength,
                                  static_cast<off_t>(at + reader.windowLength));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        reader.windowLength += static_cast<std::size_t>(n);
    }
    return true;
}

uLong readReader(voidpf, voidpf stream, void* buffer, uLong size) {
    auto& reader = *static_cast<ArchiveReader*>(stream);
    char* out = static_cast<char*>(buffer);
    uLong done = 0;
    while (done < size && reader.position < reader.size) {
        const bool inWindow = reader.position >= reader.windowStart &&
                              reader.position < reader.windowStart + reader.windowLength;
        if (!inWindow) {
            if (!fillWindow(reader, reader.position)) {
                reader.failed = true;
                break;
            }
            if (reader.windowLength == 0) break;
        }
        const std::size_t offset = static_cast<std::size_t>(reader.position - reader.windowStart);
        const std::size_t n = std::min<std::size_t>(reader.windowLength - offset, size - done);
        std::memcpy(out + done, reader.window.data() + offset, n);
        done += n;
        reader.position += n;
    }
    return done;
}

uLong writeReader(voidpf, voidpf stream, const void*, uLong) {
    static_cast<ArchiveReader*>(stream)->failed = true;
    return 0;
}

ZPOS64_T tellReader(voidpf, voidpf stream) { return static_cast<ArchiveReader*>(stream)->position; }

// As fseeko: from the start, the position or the end; a position before the
// start is refused, one past the end reads nothing.
long seekReader(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto& reader = *static_cast<ArchiveReader*>(stream);
    int64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: base = static_cast<int64_t>(reader.position); break;
        case ZLIB_FILEFUNC_SEEK_END: base = static_cast<int64_t>(reader.size); break;
        default: return -1;
    }
    const int64_t delta = static_cast<int64_t>(offset);
    if ((delta < 0 && base < -delta) || (delta > 0 && base > INT64_MAX - delta)) return -1;
    reader.position = static_cast<uint64_t>(base + delta);
    return 0;
}

int closeReader(voidpf, voidpf stream) {
    auto* reader = static_cast<ArchiveReader*>(stream);
    const int closed = ::close(reader->fd);
    delete reader;
    return closed == 0 ? 0 : EOF;
}

int errorOfReader(voidpf, voidpf stream) { return static_cast<ArchiveReader*>(stream)->failed ? 1 : 0; }

unzFile openArchive(const std::string& path) {
    zlib_filefunc64_def io{};
    io.zopen64_file = openReader;
    io.zread_file = readReader;
    io.zwrite_file = writeReader;
    io.ztell64_file = tellReader;
    io.zseek64_file = seekReader;
    io.zclose_file = closeReader;
    io.zerror_file = errorOfReader;
    io.opaque = nullptr;
    return unzOpen2_64(path.c_str(), &io);
}

class Archive {
public:
    explicit Archive(const std::string& path) : file(openArchive(path)) {}
    ~Archive() {
        if (file) unzClose(file);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    unzFile file;
};

struct StoredEntry {
    archive_entries::Entry entry;
    archive_entries::Kind kind = archive_entries::Kind::File;
    uint64_t size = 0;
};

// The current entry's name and header; false when it cannot be read or the
// name does not fit the name buffer.
bool readEntry(unzFile file, StoredEntry& stored) {
    unz_file_info64 info{};
    std::vector<char> name(kNameBuffer, '\0');
    if (unzGetCurrentFileInfo64(file, &info, name.data(), kNameBuffer, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if (info.size_filename >= kNameBuffer) return false;
    stored.entry.name.assign(name.data(), info.size_filename);
    stored.entry.externalAttributes = static_cast<uint32_t>(info.external_fa);
    stored.size = info.uncompressed_size;
    return true;
}

// The mode a written file gets, and the line that tells it for the core
// archive's known executables (empty for every other file).
struct Permission {
    mode_t mode = 0644;
    std::string line;
    bool agent = false;  // the new agent executable
};

// One file entry into path; false (after logging) on any failure, the
// partial file removed. The permission line follows the written file's
// "Writing file: " line.
bool writeEntry(unzFile file, const StoredEntry& stored, const std::string& path, const Permission& permission) {
    const std::string& name = stored.entry.name;
    if (unzOpenCurrentFile(file) != UNZ_OK) {
        ZLOG_ERROR << "Error extracting: " << name;
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ZLOG_ERROR << "Error creating file: " << path;
        unzCloseCurrentFile(file);
        return false;
    }
    ZLOG_INFO << "Writing file: " << name << ", size=" << stored.size;
    std::vector<char> buffer(kCopyBuffer);
    bool ok = true;
    uint64_t total = 0;
    for (;;) {
        const int n = unzReadCurrentFile(file, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n == 0) break;
        if (n < 0) {
            ZLOG_ERROR << "Error reading compressed file: " << name;
            ok = false;
            break;
        }
        // The sizes were judged from the headers: an entry may not yield more.
        total += static_cast<uint64_t>(n);
        if (total > stored.size) {
            ZLOG_ERROR << "Error reading compressed file: " << name;
            ZLOG_INFO << "Entry yields more than its declared " << stored.size << " bytes";
            ok = false;
            break;
        }
        const char* at = buffer.data();
        std::size_t left = static_cast<std::size_t>(n);
        while (ok && left > 0) {
            const ssize_t w = ::write(fd, at, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ZLOG_ERROR << "Error writing compressed file: " << path;
                ok = false;
                break;
            }
            at += w;
            left -= static_cast<std::size_t>(w);
        }
        if (!ok) break;
    }
    // minizip checks the CRC here once the whole entry was read.
    const int closed = unzCloseCurrentFile(file);
    if (ok && closed != UNZ_OK) {
        ZLOG_ERROR << "Error reading compressed file: " << name;
        if (closed == UNZ_CRCERROR) ZLOG_INFO << "Entry data does not match its CRC";
        ok = false;
    }
    if (ok && !permission.line.empty()) ZLOG_INFO << permission.line;
    if (ok && ::fchmod(fd, permission.mode) != 0) {
        ZLOG_ERROR << "Error setting attributes on executable: " << path;
        ok = false;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// The mode of a written file: the core archive's known executables are the
// owner's alone; everything else is 0644, or 0755 when stored executable.
Permission permissionFor(const StoredEntry& stored, const std::string& path, bool optional) {
    const std::string& name = stored.entry.name;
    Permission permission;
    permission.mode = archive_entries::fileMode(stored.entry.externalAttributes);
    if (optional) return permission;
    if (boost::algorithm::iequals(name, config_values::UPDATER)) {
        permission.line = "Setting permissions on new updater: " + path;
    } else if (std::any_of(std::begin(kToolNames), std::end(kToolNames),
                           [&](const char* tool) { return boost::algorithm::ends_with(name, tool); })) {
        permission.line = "Setting permissions on executable: " + path;
    } else if (archive_entries::isAgentExecutableName(name)) {
        permission.line = "Setting permissions on vessolin app: " + path;
        permission.agent = true;
    } else {
        return permission;
    }
    permission.mode = 0700;
    return permission;
}

// The entry list, judged whole; false (after logging) when any entry is refused.
bool judgeAll(unzFile file, const archive_entries::Rules& rules, const std::string& target,
              std::vector<StoredEntry>& entries, bool& versionConflict) {
    if (unzGoToFirstFile(file) != UNZ_OK) {
        ZLOG_ERROR << "Error extracting first compressed file during update";
        return false;
    }
    int agents = 0;
    do {
        StoredEntry stored;
        if (!readEntry(file, stored)) {
            ZLOG_ERROR << "Error extracting compressed file during update";
            return false;
        }
        const archive_entries::Judgement judgement = archive_entries::judge(stored.entry, rules);
        if (judgement.verdict == archive_entries::Verdict::VersionConflict) {
            ZLOG_ERROR << "Version conflict detected...aborting " << target << "/" << stored.entry.name;
            versionConflict = true;
            return false;
        }
        if (judgement.verdict == archive_entries::Verdict::Refused) {
            ZLOG_ERROR << "Error extracting: " << stored.entry.name;
            ZLOG_INFO << "Entry refused: " << judgement.reason;
            return false;
        }
        if (!rules.optional && archive_entries::isAgentExecutableName(stored.entry.name) && ++agents > 1) {
            ZLOG_ERROR << "Error extracting: " << stored.entry.name;
            ZLOG_INFO << "Entry refused: a second agent executable";
            return false;
        }
        stored.kind = judgement.kind;
        entries.push_back(stored);
    } while (unzGoToNextFile(file) == UNZ_OK);
    return true;
}

// The declared sizes, summed, against the bound and the free space of the
// file system the target folder is made on; false (after logging) when over.
bool fitsOnDisk(const std::vector<StoredEntry>& entries, const std::string& target) {
    uint64_t declared = 0;
    for (const StoredEntry& stored : entries)
        declared = stored.size > UINT64_MAX - declared ? UINT64_MAX : declared + stored.size;
    if (declared > kMaxUnpackedBytes) {
        ZLOG_ERROR << "Error extracting: the archive declares " << declared << " bytes, more than "
                   << kMaxUnpackedBytes;
        return false;
    }
    const std::string parent = File(target).getParent();
    struct statvfs fs {};
    if (::statvfs(parent.c_str(), &fs) != 0) {
        ZLOG_ERROR << "Error extracting: no free space known for " << parent << ": " << std::strerror(errno);
        return false;
    }
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t usable = free > kFreeSpaceMargin ? free - kFreeSpaceMargin : 0;
    if (declared > usable) {
        ZLOG_ERROR << "Error extracting: the archive declares " << declared << " bytes, " << parent << " has "
                   << free << " free";
        return false;
    }
    return true;
}

bool unpack(const std::string& archivePath, const std::string& installedVersion, std::string& agentExecutable,
            bool optional, const std::string& target, bool& created, bool& versionConflict) {
    Archive archive(archivePath);
    if (!archive.file) {
        ZLOG_ERROR << "Error opening update archive.";
        return false;
    }
    archive_entries::Rules rules;
    rules.optional = optional;
    rules.installedVersion = installedVersion;
    rules.appFolder = File(FileTools::getAppPath()).getName();
    const std::string logPath = ZLog::getLogPath();
    const std::string installation = File(archivePath).getParent();
    if (!logPath.empty() && File(logPath).getParent() == installation) rules.logFolder = File(logPath).getName();
    std::vector<StoredEntry> entries;
    if (!judgeAll(archive.file, rules, optional ? target : installation, entries, versionConflict)) return false;
    if (!fitsOnDisk(entries, target)) return false;

    if (::mkdir(target.c_str(), 0755) != 0) {
        ZLOG_ERROR << "Error creating folder: " << target;
        return false;
    }
    created = true;
    ::chmod(target.c_str(), 0755);
    if (unzGoToFirstFile(archive.file) != UNZ_OK) return false;
    std::string agent;
    for (const StoredEntry& stored : entries) {
        const std::string path = target + "/" + stored.entry.name;
        if (stored.kind == archive_entries::Kind::Folder) {
            const std::string folder = path.substr(0, path.size() - 1);
            ZLOG_INFO << "Creating folder: " << path;
            // One level at a time, only from folder entries.
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                ZLOG_ERROR << "Error creating folder: " << path;
                return false;
            }
            ::chmod(folder.c_str(), 0755);  // whatever the umask
        } else {
            const Permission permission = permissionFor(stored, path, optional);
            if (!writeEntry(archive.file, stored, path, permission)) return false;
            if (permission.agent) agent = path;
        }
        if (unzGoToNextFile(archive.file) != UNZ_OK) break;
    }
    if (!agent.empty()) agentExecutable = agent;
    return true;
}

}  // namespace

std::string coreStagingFolder(const std::string& archivePath) {
    return File(archivePath).getParent() + "/.vessolin-update-staging";
}

bool extractArchive(const std::string& archivePath, const std::string& installedVersion,
                    std::string& agentExecutable, bool optional, const std::string& targetFolder,
                    bool* versionConflict) {
    ZLOG_INFO << "Extracting update archive: " << archivePath;
    const std::string target = optional ? targetFolder : coreStagingFolder(archivePath);
    if (!optional) File(target).removeAll(false);
    bool ok = false;
    bool created = false;
    bool conflict = false;
    try {
        ok = unpack(archivePath, installedVersion, agentExecutable, optional, target, created, conflict);
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Error extracting update archive: " << e.what();
    }
    // Only what this extraction made is removed.
    if (!ok && created) File(target).removeAll(false);
    File(archivePath).remove(false);
    if (versionConflict) *versionConflict = conflict;
    return ok;
}

}  // namespace tov_shared
