// A folder on a small tmpfs of its own, in a mount namespace the calling
// (forked) test process makes, that fill() leaves without a free byte: the
// configuration file's writes then fail as on a full disk.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/TestSupport.h"

namespace admin_test {

class FullDisk {
public:
    FullDisk() {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.path.c_str(), "tmpfs", 0, "size=1m") != 0)
            throw std::runtime_error("no tmpfs of the test's own");
    }
    ~FullDisk() { ::umount2(folder.path.c_str(), MNT_DETACH); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    void fill() {
        const int fd = ::open((folder.path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("no filler file");
        const std::vector<char> block(4096, 'x');
        // The bound is far above the size: the loop ends at ENOSPC.
        for (int i = 0; i < 4096; ++i) {
            if (::write(fd, block.data(), block.size()) <= 0) break;
        }
        for (int i = 0; i < 4096; ++i) {
            if (::write(fd, block.data(), 1) <= 0) break;
        }
        ::close(fd);
    }

    tov_shared::testing_support::TempDir folder;
};

}  // namespace admin_test
