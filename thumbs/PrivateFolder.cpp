#include "thumbs/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) ::close(fd);
}

PrivateFolder::PrivateFolder(const std::string& prefix) {
    std::string model = FileTools::getTempDirectory() + "/" + prefix + "XXXXXX";
    // mkdtemp makes it 0700 and fails rather than reuse an existing name.
    if (!::mkdtemp(&model[0])) throw io_exception(systemError("Cannot create", model));
    folder = model;
}

PrivateFolder::~PrivateFolder() {
    if (!folder.empty()) File(folder).removeAll();
}

AccountFolder::AccountFolder(const std::string& prefix, const AccountIdentity& owner)
    : account(owner) {
    ScopedIdentity caller;
    User::revertThreadIdentity();
    std::string model = FileTools::getTempDirectory() + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(&model[0])) throw io_exception(systemError("Cannot create", model));
    // Handed over through the descriptor: the name may not be what we made.
    FileDescriptor fd(::open(model.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchown(fd.get(), account.uid, account.gid) != 0 ||
        ::fchmod(fd.get(), 0700) != 0) {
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
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) boost::filesystem::remove_all(entry, ec);
    User::revertThreadIdentity();
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
        ZLOG_WARNING << systemError("Work folder not removed", folder);
}

void AccountFolder::makeFolder(const std::string& name) const {
    ScopedIdentity caller;
    account.applyToThread();
    if (::mkdir(file(name).c_str(), 0700) != 0) throw io_exception(systemError("Cannot create", file(name)));
}

void AccountFolder::copyIn(int in, const std::string& name) const {
    ScopedIdentity caller;
    account.applyToThread();
    copyFromDescriptor(in, file(name), false);
}

bool AccountFolder::copyOut(const std::string& name, const std::string& target) const {
    int fd = -1;
    {
        ScopedIdentity caller;
        account.applyToThread();
        fd = ::open(file(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    const FileDescriptor source(fd);
    struct stat st;
    if (source.get() < 0 || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    copyFromDescriptor(source.get(), target, false);
    return true;
}

void copyFromDescriptor(int in, const std::string& path, bool replace) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
    FileDescriptor out(::open(path.c_str(), flags, 0600));
    if (out.get() < 0) throw io_exception(systemError("Cannot create", path));
    // An existing file kept its mode through O_TRUNC.
    if (::fchmod(out.get(), 0600) != 0) throw io_exception(systemError("Cannot protect", path));
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(in, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw io_exception(systemError("Cannot read the source for", path));
        if (n == 0) break;
        offset += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw io_exception(systemError("Cannot write", path));
            done += w;
        }
    }
}

}  // namespace tov_shared
