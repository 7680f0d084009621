#include "thumbs/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"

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
