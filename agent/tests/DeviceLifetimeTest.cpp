// A paired device's lifetime under load, in process: the agent's services
// built and alice's device launched against the service double, in a forked
// child inside a network namespace of its own.
// - Shut down while one control session runs a server scan (the arp-scan
//   stand-in never ends by itself), a search, a background copy of a large
//   folder and a download whose data host never answers: retiring the
//   device returns within the bound.
// - 50 control sessions and 50 transfers (some cut while they connect) on
//   the device's session manager, with a relaunch of the device halfway.
// Once the device and the services are gone, no thread and no socket of
// theirs is left; under the sanitizers nothing is reported.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentServices.h"
#include "agent/Desktop.h"
#include "agent/DesktopLauncher.h"
#include "agent/tests/ChannelAgent.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/TimeTools.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/HTTPSocketTestSupport.h"
#include "common/tests/ThreadCount.h"
#include "common/tests/suite/TestPaths.h"
#include "config/DataHandler.h"
#include "data/DataRequest.h"
#include "data/SocketPool.h"
#include "data/tests/DataTestSupport.h"
#include "network/LinuxNetwork.h"
#include "agent/Launcher.h"
#include "session/Session.h"
#include "session/SessionManager.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/TriggerLogic.h"

using namespace tov_shared;
using agent_test::controlCommand;
using std::chrono::seconds;
using testing_support::threadCount;
using testing_support::threadsBackTo;
using testing_support::waitUntil;

namespace {

// A network namespace of the calling process's own: loopback, and with veth
// a veth pair (an interface a server scan looks at).
bool enterNamespace(bool veth) { return ::unshare(CLONE_NEWNET) == 0 && service_double::prepareNamespace(veth); }

const char* const ALICE = "vtest_alice";
const char* const ALICE_PASSWORD = "Alice-Pass-1";
const char* const CODE = "CODE-BUSY";
const seconds EVENT_TIMEOUT(60);
// Far below the scan's own limit and the data connection's time-out.
const seconds SHUTDOWN_BOUND(30);

// Inside the child: the logger, an installation folder whose tools are the
// system's smbclient and nmblookup and an arp-scan that marks its start and
// sleeps, the double as redirect server and notification host, and a tree
// alice may read and write: 200 files to search, a folder of 30000 to copy
// (still under way when the device goes), a file to send.
class DeviceWorld {
public:
    DeviceWorld()
        : certificate(dir), peer(dir, certificate, agent_test::channelRoutes("tok-DS")) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        ::chmod(dir.path.c_str(), 0755);
        ::chmod(certificate.cert.c_str(), 0644);
        // The logger keeps its folder to itself; the tools' folder is the account's to read.
        ZLog::setCustomLogPath(dir.file("logs"));
        ZLog::init("k", true, false, LOG_INFO, 5, 1 << 24);
        std::filesystem::create_directory(dir.file("vessolinapp"));
        FileTools::setPaths(dir.file("vessolin.connector"), "vessolinapp");
        DataHandler::getSettings()->reset();
        const std::string marks = dir.file("marks");
        ::mkdir(marks.c_str(), 0777);
        ::chmod(marks.c_str(), 0777);
        service_double::writeText(dir.file("arp-scan"),
                                  "#!/bin/sh\necho started >> '" + marks + "/arp-scan.ran'\nexec sleep 600\n");
        ::chmod(dir.file("arp-scan").c_str(), 0755);
        tree = dir.file("alice");
        service_double::run({"/bin/sh", "-c",
                             "mkdir -p '" + tree + "/tree/a/b' '" + tree + "/out' '" + tree + "/many' && "
                             "for i in $(seq 1 200); do echo match > '" + tree + "/tree/a/b/f$i.txt'; done && "
                             "(cd '" + tree + "/many' && seq 1 30000 | xargs touch) && "
                             "head -c 1048576 /dev/zero > '" + tree + "/big.bin' && "
                             "chown -R " + ALICE + " '" + tree + "'"});
        local_config::OVERRIDE_REDIRECT_URL = peer.url(agent_test::CHANNEL_REDIRECT_PATH);
        // No health script runs into the device's first minute.
        TriggerLogic::setLastHealthRun(TimeTools::nowMicros());
    }
    ~DeviceWorld() {
        for (Desktop* desktop : Desktop::getInstances()) DesktopLauncher::retire(desktop);
        local_config::OVERRIDE_REDIRECT_URL.clear();
        ZLog::shutdown();
    }

    // Registers alice's device and launches it; its registry key, 0 when the
    // launch failed.
    uint64_t launchDevice() {
        DataHandler::getSettings()->addShare(CODE, ALICE, ALICE_PASSWORD, "", "device-pw", "", "", "", 0, "");
        DeviceAdapter* device =
            DesktopLauncher::launch(DeviceID(CODE), ALICE, ALICE_PASSWORD, "", "", false, 0, "Connect");
        return device ? device->getKey() : 0;
    }
    // The device's path of a file under the tree.
    std::string path(const std::string& name) const { return "/Computer" + tree + "/" + name; }
    bool scanStarted() const { return !service_double::readText(dir.file("marks/arp-scan.ran")).empty(); }
    std::string log() const {
        ZLog::flush();
        return service_double::readText(dir.file("logs/k.0.log"));
    }
    size_t replies() const { return testing_support::countOf(peer.controlLog(), "\"event\": \"reply\""); }

    service_double::TempDir dir;
    service_double::Certificate certificate;
    service_double::ServiceDouble peer;
    std::string tree;
};

}  // namespace

TEST(DeviceShutdown, RetiringABusyDeviceReturnsWithinTheBoundAndLeavesNoThread) {
    SKIP_WITHOUT_FIXTURE_USERS();
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    testing_support::runForked(
        [] {
            ASSERT_TRUE(enterNamespace(true));
            DeviceWorld world;
            data_test::SilentListener silentData;
            ASSERT_GT(silentData.port, 0);
            const size_t threadsBefore = threadCount();
            {
                AgentServices services;
                services.start();
                const uint64_t key = world.launchDevice();
                ASSERT_NE(key, 0u);
                ASSERT_TRUE(world.peer.waitForChannels(1, EVENT_TIMEOUT));
                const int control = world.peer.port("control");
                ASSERT_GT(control, 0);
                ASSERT_EQ("OK",
                          world.peer.admin(
                              "CONTROL [{\"line\": \"{}\"}, " +
                              controlCommand(1, "GET_CHILDREN", R"("childrenParams": {"path": "/Network"})") + ", " +
                              controlCommand(2, "SEARCH_START",
                                             R"("searchStartParams": {"paths": [")" + world.path("tree") + R"(", ")" +
                                                 world.path("many") + R"("], "expression": "match", "maxEntries": 100000, "searchID": 7})") +
                              ", " +
                              controlCommand(3, "COPY_RESOURCE",
                                             R"("copyResourceParams": {"pathSrc": ")" + world.path("many") +
                                                 R"(", "pathDst": ")" + world.path("out") +
                                                 R"(", "method": "newname"})") +
                              ", " +
                              controlCommand(4, "GET_RESOURCE",
                                             R"("resourceParams": {"path": ")" + world.path("big.bin") +
                                                 R"(", "encToken": "t"})") +
                              "]"));
                ASSERT_EQ(1, world.peer.push(agent_test::wakeLine(control, silentData.port)));
                ASSERT_TRUE(waitUntil([&] { return world.replies() >= 4; }, EVENT_TIMEOUT))
                    << world.peer.controlLog();
                ASSERT_TRUE(waitUntil([&] { return world.scanStarted(); }, EVENT_TIMEOUT)) << world.log();
                EXPECT_NE(world.peer.controlLog().find(R"(\"responseID\":4,\"rsp\":\"OK_DATA\")"),
                          std::string::npos)
                    << world.peer.controlLog();

                const auto began = std::chrono::steady_clock::now();
                EXPECT_TRUE(DesktopLauncher::retire(key));
                const auto took = std::chrono::steady_clock::now() - began;
                EXPECT_LT(took, SHUTDOWN_BOUND)
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << world.log();
                EXPECT_EQ(Desktop::instanceCount(), 0);
                // Its notification channel went with it.
                EXPECT_TRUE(world.peer.waitForChannels(0, EVENT_TIMEOUT));
                services.stop();
            }
            EXPECT_TRUE(threadsBackTo(threadsBefore, seconds(30)))
                << threadCount() << " threads, " << threadsBefore << " before";
        },
        240);
}

namespace {

SessionParams sessionTo(int controlPort, int dataPort) {
    // Sessions never idle out here; transfers have no idle monitor.
    return SessionParams("127.0.0.1", controlPort, "127.0.0.1", dataPort, DeviceID(CODE), "Soak device", 600000, 0);
}

DataRequest transferTo(int dataPort, int64_t id, const std::string& localPath) {
    const Command command = Command::fromJSON("{\"cmd\":\"GET_RESOURCE\",\"requestID\":" + std::to_string(id) + "}");
    DataRequest request;
    request.command = command;
    request.sessionParams = sessionTo(4000, dataPort);
    request.resource = localPath;
    request.size = 10;
    return request;
}

// Half of the soak on the device's session manager: 25 sessions to the peer,
// every other one dropped by its own abort, and 25 transfers, 15 to the peer
// and 10 to the silent listeners, which stay connecting. The sessions left
// and the connecting transfers stay with the manager.
void soakHalf(SessionManager& manager, int peerPort, const int silentPorts[2], const std::string& file) {
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < 25; ++i) {
        auto socket = std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(peerPort)), nullptr);
        ASSERT_TRUE(socket->connect()) << i;
        sessions.push_back(manager.createSession(std::move(socket), sessionTo(peerPort, peerPort)));
    }
    for (size_t i = 0; i < sessions.size(); i += 2) sessions[i]->abort();
    EXPECT_EQ(manager.getSessionCount(), 12u);
    SocketPool* const pool = manager.getSocketPool();
    const size_t poolBefore = pool->size();
    for (int i = 0; i < 25; ++i) {
        const int port = i < 15 ? peerPort : silentPorts[i % 2];
        ASSERT_NO_THROW(pool->request(sessions[static_cast<size_t>(i)].get(), transferTo(port, i, file), true)) << i;
    }
    // The transfers to the peer end; the others stay connecting.
    EXPECT_TRUE(waitUntil([&] { return pool->size() == poolBefore + 10; }, EVENT_TIMEOUT)) << pool->size();
}

}  // namespace

TEST(DeviceSoak, FiftySessionsAndFiftyTransfersAcrossARelaunchLeaveNoThreadOrSocket) {
    SKIP_WITHOUT_FIXTURE_USERS();
    testing_support::runForked(
        [] {
            ASSERT_TRUE(enterNamespace(false));
            DeviceWorld world;
            testing_support::PeerProcess peer({std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/tls_server.py",
                                               "--cert", world.certificate.cert, "--key", world.certificate.key});
            ASSERT_GT(peer.port, 0);
            // Two listeners, so that the cut connects stay within their backlogs.
            data_test::SilentListener silentA;
            data_test::SilentListener silentB;
            const int silentPorts[2] = {silentA.port, silentB.port};
            ASSERT_GT(silentA.port, 0);
            ASSERT_GT(silentB.port, 0);
            const size_t threadsBefore = threadCount();
            const int32_t socketsBefore = HTTPSocket::getActiveCount();
            {
                AgentServices services;
                services.start();
                uint64_t key = world.launchDevice();
                ASSERT_NE(key, 0u);
                for (int half = 0; half < 2; ++half) {
                    ASSERT_TRUE(DesktopLauncher::withDevice(key, [&](Desktop& device) {
                        soakHalf(*device.getLauncher()->getSessionManager(), peer.port, silentPorts,
                                 world.tree + "/big.bin");
                    }));
                    if (half == 0) {
                        // The old device's sessions and connecting transfers
                        // end with it.
                        key = DesktopLauncher::relaunch(key, "Connect");
                        ASSERT_NE(key, 0u);
                        EXPECT_EQ(Desktop::instanceCount(), 1);
                    }
                }
                EXPECT_TRUE(DesktopLauncher::retire(key));
                services.stop();
            }
            EXPECT_TRUE(threadsBackTo(threadsBefore, seconds(30)))
                << threadCount() << " threads, " << threadsBefore << " before";
            EXPECT_TRUE(waitUntil([&] { return HTTPSocket::getActiveCount() == socketsBefore; }, seconds(30)))
                << HTTPSocket::getActiveCount() << " sockets, " << socketsBefore << " before";
            EXPECT_FALSE(testing_support::leaksFound());
        },
        240);
}
