// The content of a file that a remote account names, read or written only
// when the path names a regular file. The open never blocks (a FIFO, socket
// or device would hold it, or every later read, for ever), the object is
// checked with fstat, and only then are reads and writes made blocking.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ext/stdio_filebuf.h>

#include <iostream>
#include <string>

namespace tov_shared {

// A descriptor of path's content, tried again under the thread's groups as
// File's operations are. flags: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT
// and O_TRUNC as wanted (O_TRUNC applied only once the file passed);
// O_CLOEXEC is added, and O_NOFOLLOW unless followLinks. The descriptor is
// made blocking unless flags hold O_NONBLOCK (a call fewer for a caller
// whose reads of a regular file cope with EAGAIN). -1 with errno set
// otherwise: EISDIR for a folder, EINVAL for any other kind of file (FIFO,
// socket, device). status, when given, receives the opened file's fstat.
int openRegularFile(const std::string& path, int flags, bool followLinks, mode_t mode = 0666,
                    struct stat* status = nullptr);

// As openRegularFile, for path relative to the open folder dirfd (AT_FDCWD:
// the working folder).
int openRegularFileAt(int dirfd, const std::string& path, int flags, bool followLinks, mode_t mode = 0666,
                      struct stat* status = nullptr);

// A seekable stream over a descriptor it owns.
class DescriptorStream : public std::iostream {
public:
    // Takes fd; it is closed with the stream at the latest.
    DescriptorStream(int fd, std::ios_base::openmode mode);
    DescriptorStream(const DescriptorStream&) = delete;
    DescriptorStream& operator=(const DescriptorStream&) = delete;

    // Flushes what is written and closes the descriptor; false when either failed.
    bool close();

private:
    __gnu_cxx::stdio_filebuf<char> buffer;
};

}  // namespace tov_shared
