// A file descriptor closed on every way out of its scope. One owner.
#pragma once

#include <unistd.h>

namespace tov_shared {

struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }
    int fd;
};

}  // namespace tov_shared
