/*
 * Gives an owned descriptor the iostream interface, always in binary mode.
 */
#include "common/RegularFile.h"

namespace tov_shared {

DescriptorStream::DescriptorStream(int fd, std::ios_base::openmode mode)
    : std::iostream(nullptr), buffer(fd, mode | std::ios_base::binary) {
    // The base is built before the member buffer, so it is attached here. rdbuf clears the error
    // state, so failbit must be set afterwards.
    rdbuf(&buffer);
    if (!buffer.is_open()) setstate(std::ios_base::failbit);
}

bool DescriptorStream::close() { return buffer.close() != nullptr; }

}  // namespace tov_shared
