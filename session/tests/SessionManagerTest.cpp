// The session manager's hand-over contract with real TLS connections to a
// loopback peer: it takes over and holds each connection until it closes,
// and once closed it refuses without touching the caller's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/tests/HTTPSocketTestSupport.h"
#include "session/SessionManager.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using tov_shared::testing_support::PeerProcess;

namespace {

class SessionManagerTest : public testing_support::TLSPeerTest {
protected:
    std::unique_ptr<HTTPSocket> connectedSocket(int port) {
        auto socket = std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(port)), nullptr);
        EXPECT_TRUE(socket->connect());
        return socket;
    }
    static SessionParams params() {
        return SessionParams("127.0.0.1", 1, "127.0.0.1", 2, DeviceID("DEV-S"), "device", 30000, 1000);
    }
    bool socketsBackTo(int32_t count) {
        return testing_support::waitUntil([&] { return HTTPSocket::getActiveCount() == count; },
                                          std::chrono::seconds(5));
    }
};

TEST_F(SessionManagerTest, HoldsConnectionsUntilClosedThenRefusesWithoutTouchingTheSocket) {
    PeerProcess peer({std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/tls_server.py", "--cert",
                      certs->path("leaf", ".pem"), "--key", certs->path("leaf", ".key")});
    ASSERT_GT(peer.port, 0);
    const int32_t base = HTTPSocket::getActiveCount();
    SessionManager manager(nullptr);

    HTTPSocket* first = connectedSocket(peer.port).release();
    HTTPSocket* second = connectedSocket(peer.port).release();
    manager.createSession(first, params());
    manager.createSession(second, params());
    // The sockets are the sessions' now (their threads wait in a read):
    // only the live count is looked at.
    EXPECT_EQ(manager.getSessionCount(), 2u);
    EXPECT_EQ(HTTPSocket::getActiveCount(), base + 2);

    manager.close();
    EXPECT_TRUE(manager.isClosed());
    EXPECT_EQ(manager.getSessionCount(), 0u);
    EXPECT_TRUE(socketsBackTo(base));

    std::unique_ptr<HTTPSocket> refused = connectedSocket(peer.port);
    try {
        manager.createSession(refused.get(), params());
        FAIL() << "a closed manager took a session";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "Session manager closed. New session blocked.");
    }
    EXPECT_TRUE(refused->isConnected());
    EXPECT_EQ(manager.getSessionCount(), 0u);
    manager.close();
    refused->close(false);
}

TEST_F(SessionManagerTest, DestructionClosesWhatIsHeld) {
    PeerProcess peer({std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/tls_server.py", "--cert",
                      certs->path("leaf", ".pem"), "--key", certs->path("leaf", ".key")});
    ASSERT_GT(peer.port, 0);
    const int32_t base = HTTPSocket::getActiveCount();
    {
        SessionManager manager(nullptr);
        manager.createSession(connectedSocket(peer.port).release(), params());
    }
    EXPECT_TRUE(socketsBackTo(base));
}

}  // namespace
