// The connection path at volume, in process, against loopback TLS peers: a
// device's session manager takes 50 control connections and drops them (half
// by the session's own abort, the rest by the manager's close) and runs 50
// transfers (30 to their end against the peer, 20 cut while they connect to
// listeners that never answer), then closes and goes. Every thread it
// started is joined and every socket freed; under the sanitizers nothing is
// reported.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/tests/HTTPSocketTestSupport.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "data/DataRequest.h"
#include "data/SocketPool.h"
#include "data/tests/DataTestSupport.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"
#include "session/SessionManager.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/tests/StreamlessResources.h"
#include "tests/peer/NamespaceTest.h"

using namespace tov_shared;
using testing_support::PeerProcess;
using testing_support::waitUntil;

namespace {

const std::chrono::seconds kWait(60);

// A device whose resources resolve every path and hold no revisions.
class SoakResources : public resource_test::StreamlessResources {
public:
    LightResourceInfo getVirtualInfo(const std::string&, bool, bool) override { return LightResourceInfo(); }
    bool resolvePath(const std::string& path, std::string& devicePath, std::string& localPath,
                     PathAccess) override {
        devicePath = localPath = "/nonexistent/vessolin-soak" + path;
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
};

class ConnectionPathSoakTest : public testing_support::TLSPeerTest {
protected:
    std::unique_ptr<HTTPSocket> connectedSocket(int port) {
        auto socket = std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(port)), nullptr);
        if (!socket->connect()) return nullptr;
        return socket;
    }
    static SessionParams sessionTo(int controlPort, int dataPort) {
        // Sessions never idle out here; transfers have no idle monitor.
        return SessionParams("127.0.0.1", controlPort, "127.0.0.1", dataPort, DeviceID("DEV-SOAK"), "Soak device",
                             600000, 0);
    }
    static DataRequest transferTo(int dataPort, int64_t id) {
        const Command command =
            Command::fromJSON("{\"cmd\":\"GET_RESOURCE\",\"requestID\":" + std::to_string(id) + "}");
        DataRequest request;
        request.command = command;
        request.sessionParams = sessionTo(4000, dataPort);
        request.resource = "/soak/" + std::to_string(id) + ".bin";
        request.size = 10;
        return request;
    }
};

TEST_F(ConnectionPathSoakTest, FiftySessionsAndFiftyTransfersLeaveNoThreadOrSocketBehind) {
    PeerProcess peer({std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/tls_server.py", "--cert",
                      certs->path("leaf", ".pem"), "--key", certs->path("leaf", ".key")});
    ASSERT_GT(peer.port, 0);
    // Two listeners, so that the cut connects stay within their backlogs.
    data_test::SilentListener silentA;
    data_test::SilentListener silentB;
    ASSERT_GT(silentA.port, 0);
    ASSERT_GT(silentB.port, 0);
    const int threadsBefore = service_double::threadCount();
    const int32_t socketsBefore = HTTPSocket::getActiveCount();
    {
        SoakResources resources;
        session_test::ResourceDevice device(&resources);
        DeviceSettings settings(nullptr);
        settings.setProductionListener(&device);
        SessionManager manager(&settings);

        std::vector<std::shared_ptr<Session>> sessions;
        for (int i = 0; i < 50; ++i) {
            std::unique_ptr<HTTPSocket> socket = connectedSocket(peer.port);
            ASSERT_TRUE(socket) << i;
            sessions.push_back(manager.createSession(std::move(socket), sessionTo(peer.port, peer.port)));
        }
        EXPECT_EQ(manager.getSessionCount(), 50u);
        for (size_t i = 0; i < sessions.size(); i += 2) sessions[i]->abort();
        EXPECT_EQ(manager.getSessionCount(), 25u);

        SocketPool* const pool = manager.getSocketPool();
        for (int i = 0; i < 50; ++i) {
            const int port = i < 30 ? peer.port : (i % 2 == 0 ? silentA.port : silentB.port);
            ASSERT_NO_THROW(pool->request(sessions[static_cast<size_t>(i)].get(), transferTo(port, i), true)) << i;
        }
        // The transfers to the peer end (their device has no registered
        // account: an error frame, then the close); the others stay
        // connecting until the close cuts them.
        EXPECT_TRUE(waitUntil([&] { return pool->size() == 20; }, kWait)) << pool->size();

        sessions.clear();
        manager.close();
        EXPECT_EQ(manager.getSessionCount(), 0u);
        EXPECT_EQ(pool->size(), 0u);
        EXPECT_THROW(pool->request(nullptr, transferTo(peer.port, 99), true), illegal_state_exception);
    }
    // The sessions' idle watchdogs end a moment after their close.
    EXPECT_TRUE(waitUntil([&] { return service_double::threadCount() == threadsBefore; }, std::chrono::seconds(30)))
        << service_double::threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(waitUntil([&] { return HTTPSocket::getActiveCount() == socketsBefore; }, std::chrono::seconds(30)))
        << HTTPSocket::getActiveCount() << " sockets, " << socketsBefore << " before";
}

}  // namespace
