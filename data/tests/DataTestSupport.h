// Test support for the data connections: a loopback listener that accepts
// TCP but never answers TLS, a port nobody listens on, and a device whose
// resources are the files under one folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "device/tests/NullDeviceListener.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace data_test {

// A loopback listener whose connections complete in the kernel's backlog and
// never get a TLS answer. Closing it resets them.
class SilentListener {
public:
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd = -1;
    int port = 0;
};

// A loopback port that was free a moment ago and has no listener.
inline int closedPort() {
    SilentListener probe;
    return probe.port;
}

// A device serving the files under root, without thumbnails.
class ResourceDevice : public testing_support::NullDeviceListener {
public:
    ResourceDevice(const std::string& root, const std::string& id)
        : handler(root, FileResourceHandler::THUMBNAILS_NONE), id(id) {}
    DeviceID getDeviceID() override { return DeviceID(id); }
    IResourceListener* getFileResourceHandler() override { return &handler; }
    FileResourceHandler handler;
    std::string id;
};

}  // namespace data_test
}  // namespace tov_shared
