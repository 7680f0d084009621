// Small helpers shared by the tests: a private temporary folder removed with
// its contents, whole-file reads and writes, the one polling wait, the
// application folder a test points the process at, and loopback ports.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/FileTools.h"

namespace tov_shared {
namespace testing_support {

// A new private folder under /tmp; "" when none could be made.
inline std::string makeTempDirPath() {
    char tmpl[] = "/tmp/vessolintest.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "";
}

// A new private folder, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir() : path(makeTempDirPath()) {
        if (path.empty()) throw std::runtime_error("cannot make a temporary folder");
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
    std::string path;
};

// A new private folder that the caller removes.
inline std::string makeTempDir() { return makeTempDirPath(); }

// Folders a process keeps until it ends (a static's), by the process that made
// them. A forked test child ends with _exit, past every destructor: it removes
// its own here instead.
inline std::vector<std::pair<pid_t, std::string>>& foldersKeptToTheEnd() {
    static std::vector<std::pair<pid_t, std::string>> folders;
    return folders;
}
inline void keepToTheEnd(const std::string& path) { foldersKeptToTheEnd().emplace_back(::getpid(), path); }
inline void removeThisChildsKeptFolders() {
    for (const auto& kept : foldersKeptToTheEnd()) {
        boost::system::error_code ec;
        if (kept.first == ::getpid()) boost::filesystem::remove_all(kept.second, ec);
    }
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline std::string readText(const std::string& path) { return readAll(path); }
// A peer's line log as far as its last newline: a line the peer is still
// writing (a large one lands in parts) is not read yet.
inline std::string readFinishedLines(const std::string& path) {
    std::string text = readAll(path);
    text.erase(text.find_last_of('\n') + 1);
    return text;
}

// Replaces the file's content; with a mode, sets its permission bits too.
inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    if (mode != 0 && ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

inline bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits of path (links followed); 0 when it cannot be read.
inline mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The text of what the call throws, "no exception" when it returns.
template <typename Call>
std::string thrownText(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Polls the condition every poll (10 ms) until it holds or the limit has
// passed; its last answer. Every bounded wait of the tests goes through here.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::microseconds poll = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

// Points the process's paths at an application folder (its parent holds the
// executable's name), the way start-up does, instead of whatever an earlier
// test left there.
inline void useAppFolder(const std::string& appFolder) {
    const boost::filesystem::path app(appFolder);
    FileTools::setPaths((app.parent_path() / "vessolin.connector").string(), app.filename().string());
}

// A loopback port that was free a moment ago (bound, then released for a
// server to take); -1 when none could be had.
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether something accepts TCP connections on the loopback port.
inline bool loopbackAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return open;
}

// For each of this process's TCP sockets connected to port (any address),
// whether TCP_NODELAY is set on it: read from the descriptors themselves.
inline std::vector<bool> noDelayOfSocketsTo(int port) {
    std::vector<bool> found;
    DIR* const folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == ::dirfd(folder)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        int type = 0;
        socklen_t typeLength = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        const int peerPort = peer.ss_family == AF_INET
                                 ? ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port)
                             : peer.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port)
                                 : -1;
        if (peerPort != port) continue;
        int on = 0;
        socklen_t onLength = sizeof(on);
        found.push_back(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLength) == 0 && on != 0);
    }
    ::closedir(folder);
    return found;
}

}  // namespace testing_support
}  // namespace tov_shared
