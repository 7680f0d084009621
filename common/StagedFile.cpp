/*
 * Opens the file once and answers every later check from that descriptor, which the destructor
 * closes.
 */
#include "StagedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tov_shared {

// O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO from
// blocking the open. fd_ is declared before error_, so errno is read after the open; it has
// meaning only when fd_ is negative.
StagedFile::StagedFile(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), error_(errno) {}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string StagedFile::refusal() const {
    if (fd_ < 0) return std::string("cannot open: ") + std::strerror(error_);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::string("cannot examine: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid());
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    if (!(st.st_mode & S_IXUSR)) return "not executable by its owner";
    return std::string();
}

}  // namespace tov_shared
