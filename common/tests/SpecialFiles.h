// Files that are neither regular files nor folders, as a share may hold
// them: a FIFO (an open for reading blocks until a writer comes), a UNIX
// socket's file, and a character device that reads zeros for ever.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tov_shared {
namespace testing_support {

struct SpecialFile {
    std::string kind;  // "fifo", "socket", "device"
    std::string name;
};

// Makes each kind under folder, named <kind><suffix>; the kinds made.
inline std::vector<SpecialFile> makeSpecialFiles(const std::string& folder, const std::string& suffix = "") {
    std::vector<SpecialFile> made;
    const std::string fifo = "fifo" + suffix;
    if (::mkfifo((folder + "/" + fifo).c_str(), 0666) == 0) made.push_back({"fifo", fifo});
    const std::string socketName = "socket" + suffix;
    const std::string socketPath = folder + "/" + socketName;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd >= 0 && socketPath.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            made.push_back({"socket", socketName});
    }
    if (fd >= 0) ::close(fd);
    const std::string device = "device" + suffix;
    if (::mknod((folder + "/" + device).c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0)
        made.push_back({"device", device});
    return made;
}

}  // namespace testing_support
}  // namespace tov_shared
