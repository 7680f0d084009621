// Test support for the outgoing connections and the trigger manager: the
// control listener peer (peer/control_listener.py) on a loopback port, a
// listener that accepts TCP but never answers TLS, a port nobody listens on,
// the log captured into a private folder, and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/HTTPSocket.h"
#include "common/ZLog.h"
#include "common/tests/HTTPSocketTestSupport.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "data/tests/DataTestSupport.h"
#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {
namespace control_test {

using testing_support::PeerProcess;
using testing_support::TempDir;

inline std::string fileText(const std::string& path) { return testing_support::readAll(path); }
inline size_t occurrences(const std::string& text, const std::string& what) {
    return testing_support::countOf(text, what);
}

using testing_support::waitUntil;

using testing_support::LogCapture;

// The control listener peer. With gated set, TLS handshakes wait until
// openGate() is called.
class ControlPeer {
public:
    ControlPeer(const testing_support::TestCertificates& certs, bool gated = false)
        : logPath(dir / "peer.log"),
          gatePath(dir / "gate"),
          process(arguments(certs, gated)) {}

    int port() const { return process.port; }
    void openGate() { std::ofstream(gatePath).put('\n'); }
    std::string log() const { return fileText(logPath); }
    size_t count(const std::string& word) const { return occurrences(log(), word + " "); }
    bool waitCount(const std::string& word, size_t n) const {
        return waitUntil([&] { return count(word) >= n; });
    }

private:
    std::vector<std::string> arguments(const testing_support::TestCertificates& certs, bool gated) {
        std::vector<std::string> args{PeerProcess::script("control_listener.py"), "--cert",
                                      certs.path("leaf", ".pem"), "--key", certs.path("leaf", ".key"),
                                      "--log", logPath};
        if (gated) {
            args.push_back("--gate");
            args.push_back(gatePath);
        }
        return args;
    }

    TempDir dir;
    std::string logPath;
    std::string gatePath;
    PeerProcess process;
};

using data_test::closedPort;
using data_test::SilentListener;

inline SessionParams packageTo(int controlPort, int dataPort = 1,
                               const std::string& controlHost = "127.0.0.1",
                               const std::string& dataHost = "127.0.0.1") {
    return SessionParams(controlHost, controlPort, dataHost, dataPort, DeviceID("DEV-CONTROL"),
                         "Test device", 30000, 30000);
}

// The send and receive time-outs (ms) of this process's TCP socket whose peer
// is the loopback port; false when there is no such socket.
inline bool socketTimeoutsToPeer(int peerPort, long& receiveMs, long& sendMs) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != peerPort)
            continue;
        timeval rcv{}, snd{};
        socklen_t size = sizeof(rcv);
        ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &size);
        size = sizeof(snd);
        ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &size);
        receiveMs = rcv.tv_sec * 1000 + rcv.tv_usec / 1000;
        sendMs = snd.tv_sec * 1000 + snd.tv_usec / 1000;
        found = true;
        break;
    }
    ::closedir(fds);
    return found;
}

// Base fixture: certificates trusted through SSL_CERT_FILE, the log
// captured, and the count of live HTTPSocket objects at the start.
class ControlTest : public testing_support::TLSPeerTest {
protected:
    void SetUp() override {
        TLSPeerTest::SetUp();
        log = &LogCapture::instance();
        log->mark();
        baseSockets = HTTPSocket::getActiveCount();
    }
    void TearDown() override {
        TLSPeerTest::TearDown();
    }
    // Whether every HTTPSocket made since SetUp has been deleted.
    bool socketsFreed() {
        return waitUntil([&] { return HTTPSocket::getActiveCount() == baseSockets; });
    }

    LogCapture* log = nullptr;
    int32_t baseSockets = 0;
};

}  // namespace control_test
}  // namespace tov_shared
