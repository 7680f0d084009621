// The session manager's hand-over contract with real TLS connections to a
// loopback peer: it takes over and holds each connection until it closes,
// and once closed it refuses without touching the caller's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/tests/HTTPSocketTestSupport.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "data/DataRequest.h"
#include "data/tests/DataTestSupport.h"
#include "device/DeviceSettings.h"
#include "session/SessionManager.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/IResourceListener.h"
#include "shared/resource/tests/StreamlessResources.h"

using namespace tov_shared;
using tov_shared::testing_support::PeerProcess;

namespace {

// Fixture over TLSPeerTest that hands out connected sockets and fixed session parameters. It also
// waits on the global count of live sockets, which the tests compare with a value taken before
// they open a socket, so sockets left over from elsewhere don't disturb them.
class SessionManagerTest : public testing_support::TLSPeerTest {
protected:
    // The caller owns the socket. A failed connect only marks the test as failed; the socket is
    // still returned.
    std::unique_ptr<HTTPSocket> connectedSocket(int port) {
        auto socket = std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(port)), nullptr);
        EXPECT_TRUE(socket->connect());
        return socket;
    }
    static SessionParams params() {
        return SessionParams("127.0.0.1", 1, "127.0.0.1", 2, DeviceID("DEV-S"), "device", 30000, 1000);
    }
    // Polls for up to five seconds instead of comparing once, because the sockets belong to
    // sessions with threads of their own and may go a little after close() returns.
    bool socketsBackTo(int32_t count) {
        return testing_support::waitUntil([&] { return HTTPSocket::getActiveCount() == count; },
                                          std::chrono::seconds(5));
    }
};

TEST_F(SessionManagerTest, HoldsConnectionsUntilClosedThenRefusesWithoutTouchingTheSocket) {
    PeerProcess peer({std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/tls_server.py", "--cert",
                      certs->path("leaf", ".pem"), "--key", certs->path("leaf", ".key")});
    ASSERT_GT(peer.port, 0);
    // Taken before the first connection, so that base + 2 below counts just the two sockets handed
    // over.
    const int32_t base = HTTPSocket::getActiveCount();
    SessionManager manager(nullptr);

    manager.createSession(connectedSocket(peer.port), params());
    manager.createSession(connectedSocket(peer.port), params());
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
        manager.createSession(std::move(refused), params());
        // FAIL() leaves the test at once, so the lines below that use refused are reached only
        // after the exception.
        FAIL() << "a closed manager took a session";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "Session manager closed. New session blocked.");
    }
    // std::move is only a cast: refused still owns its socket if createSession throws before
    // taking it. A parameter passed by value would have emptied the pointer, and this line would
    // dereference null.
    EXPECT_TRUE(refused->isConnected());
    EXPECT_EQ(manager.getSessionCount(), 0u);
    // A second close on a closed manager has to pass quietly.
    manager.close();
    refused->close(false);
}

TEST_F(SessionManagerTest, DestructionClosesWhatIsHeld) {
    PeerProcess peer({std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/tls_server.py", "--cert",
                      certs->path("leaf", ".pem"), "--key", certs->path("leaf", ".key")});
    ASSERT_GT(peer.port, 0);
    const int32_t base = HTTPSocket::getActiveCount();
    {
        // The inner scope ends without a call to close(), so the destructor alone has to let the
        // held socket go before the count is checked.
        SessionManager manager(nullptr);
        manager.createSession(connectedSocket(peer.port), params());
    }
    EXPECT_TRUE(socketsBackTo(base));
}

}  // namespace

namespace {

// Records the paths the data sockets ask to resolve.
class ResolvingResources : public resource_test::StreamlessResources {
public:
    LightResourceInfo getVirtualInfo(const std::string&, bool, bool) override { return LightResourceInfo(); }
    bool resolvePath(const std::string& path, std::string& devicePath, std::string& localPath,
                     PathAccess) override {
        // Paths may be resolved on a pool thread while the test reads the list, so both sides take
        // the lock.
        std::lock_guard<std::mutex> lock(mtx);
        resolved.push_back(path);
        // "/Docs/a.txt" becomes "/nonexistent/vessolin-test/Docs/a.txt", without the "mounted"
        // folder of the request's location. A rollback that resolved the path again would
        // therefore log a different path.
        devicePath = localPath = "/nonexistent/vessolin-test" + path;
        return true;
    }
    GetChildrenResponse getChildren(const std::string&, LightPagination, bool) override {
        return GetChildrenResponse();
    }
    void refreshServers() override {}
    bool authorizeResource(const GetResourceAuthorizeParams&) override { return false; }
    void startSearch(const SearchStartParams&) override {}
    SearchUpdateResponse updateSearch(int64_t, bool) override { return SearchUpdateResponse(); }
    int32_t getSecurity() override { return 0; }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mtx);
        return resolved;
    }

private:
    std::mutex mtx;
    std::vector<std::string> resolved;
};

}  // namespace

// A transfer that cannot connect gives up and has the manager restore its
// revision under the location its command resolved, without resolving the
// path again; once the manager is closed its pool takes no more requests.
TEST_F(SessionManagerTest, ItsPoolRollsBackUnderTheResolvedLocationAndClosesWithIt) {
    testing_support::LogCapture::instance().mark();
    // Each object from here to the manager keeps or is given a pointer to the one before it.
    // Reverse destruction takes the manager down first, so this order has to stay.
    ResolvingResources resources;
    session_test::ResourceDevice device(&resources);
    DeviceSettings settings(nullptr);
    settings.setProductionListener(&device);
    SessionManager manager(&settings);
    ASSERT_NE(manager.getSocketPool(), nullptr);

    const SessionParams toNobody("127.0.0.1", 1, "127.0.0.1", data_test::closedPort(), DeviceID("DEV-S"),
                                 "device", 30000, 1000);
    DataRequest request;
    request.sessionParams = toNobody;
    request.resource = "/Docs/a.txt";
    request.location = TransferLocation::of(true, "/Docs/a.txt", "/nonexistent/vessolin-test/mounted/Docs/a.txt");
    request.size = 10;
    request.mode = REVISION_MODE_ADD;
    request.rvid = "rv-1";
    Session* const noSession = nullptr;
    // The failed connection must not surface at the caller; it shows only in the rollback line
    // awaited next.
    ASSERT_NO_THROW(manager.getSocketPool()->request(noSession, request, true));
    EXPECT_TRUE(testing_support::LogCapture::instance().waitFor(
        "Rolling back revision: mode=ADD, path=/nonexistent/vessolin-test/mounted/Docs/a.txt, rvid=rv-1"));
    // An empty pool means the transfer is over, so the check that nothing was resolved can't run
    // too early.
    EXPECT_TRUE(testing_support::waitUntil([&] { return manager.getSocketPool()->size() == 0; }));
    EXPECT_TRUE(resources.seen().empty());

    manager.close();
    // The pool is fetched again after close(), so the manager has to keep the object and have it
    // refuse by throwing.
    EXPECT_THROW(manager.getSocketPool()->request(noSession, request, true), illegal_state_exception);
}
