// A seekable stream over a file descriptor it owns: content opened with
// File::openRegular read or written through the standard stream interface.
#pragma once

#include <ext/stdio_filebuf.h>

#include <iostream>

namespace tov_shared {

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
