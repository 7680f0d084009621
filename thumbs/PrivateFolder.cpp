/*
 * Makes temporary folders for external tools and copies files between descriptors and paths with
 * positional reads and writes. Work inside an AccountFolder switches the thread to the account
 * under a ScopedIdentity, which puts the caller's identity back at the end of its scope. Both copy
 * functions create their target through createCopy, so its mode and link handling are the same
 * everywhere. For a sparse copy, dataRanges finds the data, bytesTaken can weigh it, and
 * copyRangesFromDescriptor takes the same ranges.
 */
#include "thumbs/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/User.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Reads errno, so call it right after the failing call, before any cleanup can overwrite the
// value.
std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& prefix) {
    // mkdtemp writes the final name over the six X characters in this buffer, so they must come
    // last and the string must be writable.
    std::string model = FileTools::getTempDirectory() + "/" + prefix + "XXXXXX";
    // mkdtemp makes it 0700 and fails rather than reuse an existing name.
    if (!::mkdtemp(&model[0])) throw io_exception(systemError("Cannot create", model));
    folder = model;
}

PrivateFolder::~PrivateFolder() {
    // The name is empty only after release(), when removal has become the caller's duty.
    if (!folder.empty()) File(folder).removeAll();
}

AccountFolder::AccountFolder(const std::string& prefix, const AccountIdentity& owner)
    : account(owner) {
    // Declared before the identity changes, so the throws below restore the caller's identity too.
    ScopedIdentity caller;
    User::revertThreadIdentity();
    std::string model = FileTools::getTempDirectory() + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(&model[0])) throw io_exception(systemError("Cannot create", model));
    // Handed over through the descriptor: the name may not be what we made.
    const Descriptor made(::open(model.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The tests stop at the first failure, so errno belongs to the call that failed. O_NOFOLLOW
    // and O_DIRECTORY make the open fail for a link or a plain file put at the name.
    if (made.fd < 0 || ::fchown(made.fd, account.uid, account.gid) != 0 || ::fchmod(made.fd, 0700) != 0) {
        // The text is built before rmdir, which may change errno.
        const std::string error = systemError("Cannot give to the account", model);
        ::rmdir(model.c_str());
        throw io_exception(error);
    }
    folder = model;
}

AccountFolder::~AccountFolder() {
    ScopedIdentity caller;
    account.applyToThread();
    // Every kind of entry: links and FIFOs too, or the folder stays.
    std::vector<boost::filesystem::path> entries;
    // The error_code overloads report file system errors without throwing, which a destructor must
    // not do.
    boost::system::error_code ec;
    // The names are collected first, so the folder is not changed while it is being iterated.
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) boost::filesystem::remove_all(entry, ec);
    User::revertThreadIdentity();
    // rmdir takes only an empty folder, so anything the account could not delete leaves it in
    // place with a warning.
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
        ZLOG_WARNING << systemError("Work folder not removed", folder);
}

void AccountFolder::makeFolder(const std::string& name) const {
    ScopedIdentity caller;
    account.applyToThread();
    // An existing name fails with EEXIST and throws; it is never taken over.
    if (::mkdir(file(name).c_str(), 0700) != 0) throw io_exception(systemError("Cannot create", file(name)));
}

void AccountFolder::copyIn(int in, const std::string& name) const {
    ScopedIdentity caller;
    account.applyToThread();
    // The descriptor is already open, so the account needs no right to the source, only to the new
    // file.
    copyFromDescriptor(in, file(name), false);
}

bool AccountFolder::copyOut(const std::string& name, const std::string& target) const {
    int fd = -1;
    {
        // The account's identity covers just the open; the block ends before the copy, so target
        // is created as the caller.
        ScopedIdentity caller;
        account.applyToThread();
        // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
        fd = ::open(file(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    const Descriptor source(fd);
    struct stat st;
    // The type is checked on the open descriptor, so swapping the name afterwards changes nothing.
    if (source.fd < 0 || ::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    copyFromDescriptor(source.fd, target, false);
    return true;
}

namespace {

// A new file at path, mode 0600, never through a link.
int createCopy(const std::string& path, bool replace) {
    // O_EXCL refuses any existing name, even a dangling link; with replace, O_TRUNC empties the
    // old file instead.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
    Descriptor out(::open(path.c_str(), flags, 0600));
    if (out.fd < 0) throw io_exception(systemError("Cannot create", path));
    // An existing file kept its mode through O_TRUNC.
    if (::fchmod(out.fd, 0600) != 0) throw io_exception(systemError("Cannot protect", path));
    // The caller must close the returned descriptor.
    return out.release();
}

void writeAt(int out, const char* data, size_t length, off_t offset, const std::string& path) {
    for (size_t done = 0; done < length;) {
        // pwrite may write less than asked: of 65536 bytes it may take 40000, and the next turn
        // writes the other 25536 at offset + 40000.
        const ssize_t w = ::pwrite(out, data + done, length - done, offset + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw io_exception(systemError("Cannot write", path));
        done += static_cast<size_t>(w);
    }
}

}  // namespace

void copyFromDescriptor(int in, const std::string& path, bool replace) {
    const Descriptor out(createCopy(path, replace));
    char buffer[65536];
    for (off_t offset = 0;;) {
        // pread needs a seekable source; a pipe fails here and throws.
        const ssize_t n = ::pread(in, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_exception(systemError("Cannot read the source for", path));
        if (n == 0) break;
        writeAt(out.fd, buffer, static_cast<size_t>(n), offset, path);
        offset += n;
    }
}

std::vector<DataRange> dataRanges(int in, off_t size) {
    // The seeks below move the descriptor's offset, so it is saved here and put back at the end.
    const off_t offset = ::lseek(in, 0, SEEK_CUR);
    std::vector<DataRange> ranges;
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        off_t hole = data < 0 ? -1 : ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            // One failed seek, other than the end of data, replaces the ranges found so far with a
            // single range over the whole size.
            ranges.assign(1, DataRange{0, size});
            break;
        }
        if (data >= size) break;
        // Growth past size is cut off: with size 10000, data from 8192 to 12288 becomes offset
        // 8192, length 1808.
        if (hole > size) hole = size;
        ranges.push_back(DataRange{data, hole - data});
        at = hole;
    }
    if (offset >= 0) ::lseek(in, offset, SEEK_SET);
    return ranges;
}

uint64_t bytesTaken(const std::vector<DataRange>& ranges, uint64_t blockSize) {
    // Avoids a division by zero; blocks of one byte give the plain sum of the lengths.
    if (blockSize == 0) blockSize = 1;
    uint64_t bytes = 0;
    for (const DataRange& range : ranges) {
        const uint64_t first = static_cast<uint64_t>(range.offset) / blockSize;
        // Rounds outwards to whole blocks: offset 5000 and length 4000 with 4096-byte blocks give
        // first 1 and end 3, so 8192 bytes.
        const uint64_t end = (static_cast<uint64_t>(range.offset + range.length) + blockSize - 1) / blockSize;
        bytes += (end - first) * blockSize;
    }
    return bytes;
}

void copyRangesFromDescriptor(int in, const std::string& path, off_t size, const std::vector<DataRange>& ranges,
                              const std::function<void()>& atFirstRead) {
    const Descriptor out(createCopy(path, false));
    // The target exists by now, so a refused path throws without running the callback.
    if (atFirstRead) atFirstRead();
    char buffer[65536];
    for (const DataRange& range : ranges) {
        for (off_t offset = range.offset, end = range.offset + range.length; offset < end;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(end - offset, sizeof buffer));
            const ssize_t n = ::pread(in, buffer, want, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw io_exception(systemError("Cannot read the source for", path));
            if (n == 0) break;  // cut short meanwhile: the rest reads as zeros
            writeAt(out.fd, buffer, static_cast<size_t>(n), offset, path);
            offset += n;
        }
    }
    // Sets the final length even when the last range ends earlier or was cut short.
    if (::ftruncate(out.fd, size) != 0) throw io_exception(systemError("Cannot write", path));
}

}  // namespace tov_shared
