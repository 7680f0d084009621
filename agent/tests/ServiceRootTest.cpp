// The composition root: services start in the order they were added and stop
// in reverse, a failed start stops what had started, a second stop waits for
// the first; the agent's services are what the named accessors reach while
// they live, and their stop ends and joins every thread they own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentServices.h"
#include "agent/ServiceRoot.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/ThreadCount.h"
#include "config/DataHandler.h"
#include "network/LinuxNetwork.h"
#include "network/tests/SambaPeer.h"
#include "upnp/tests/HeldStatusListener.h"

namespace tov_shared {
namespace {

// What the services did, in order.
struct Journal {
    std::mutex mtx;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mtx);
        lines.push_back(line);
    }
    std::vector<std::string> read() {
        std::lock_guard<std::mutex> lock(mtx);
        return lines;
    }
};

struct OrderCase {
    const char* name;
    int failingStart;  // index of the start that throws, -1 for none
    std::vector<std::string> expected;
};

class ServiceRootOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ServiceRootOrder, StopsWhatStartedInReverseOrder) {
    const OrderCase& c = GetParam();
    Journal journal;
    {
        ServiceRoot root;
        for (int i = 0; i < 4; ++i) {
            const std::string name(1, static_cast<char>('a' + i));
            root.add(name,
                     [&journal, name, i, &c] {
                         if (i == c.failingStart) throw std::runtime_error("refused");
                         journal.add("start " + name);
                     },
                     [&journal, name] { journal.add("stop " + name); });
        }
        if (c.failingStart < 0) {
            root.startAll();
            EXPECT_EQ(root.started(), 4u);
            root.stopAll();
        } else {
            EXPECT_THROW(root.startAll(), std::runtime_error);
        }
        EXPECT_EQ(root.started(), 0u);
        // Stopped once: neither a second stop nor the destructor stops again.
        root.stopAll();
    }
    EXPECT_EQ(journal.read(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRootOrder,
    ::testing::Values(
        OrderCase{"AllStarted", -1,
                  {"start a", "start b", "start c", "start d", "stop d", "stop c", "stop b", "stop a"}},
        OrderCase{"ThirdRefused", 2, {"start a", "start b", "stop b", "stop a"}},
        OrderCase{"FirstRefused", 0, {}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(ServiceRoot, ASecondStopReturnsOnlyAfterTheFirstHasStoppedEverything) {
    std::mutex mtx;
    std::condition_variable changed;
    bool inStop = false;
    bool release = false;
    std::atomic<int> stops{0};
    ServiceRoot root;
    root.add("first", nullptr, [&] { ++stops; });
    root.add("slow", nullptr, [&] {
        std::unique_lock<std::mutex> lock(mtx);
        inStop = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        ++stops;
    });
    root.startAll();
    std::thread first([&] { root.stopAll(); });
    {
        std::unique_lock<std::mutex> lock(mtx);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inStop; }));
    }
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        root.stopAll();
        secondDone = true;
        EXPECT_EQ(stops.load(), 2);
    });
    // The second stop cannot have returned: the first is still in "slow".
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondDone.load());
    {
        std::lock_guard<std::mutex> lock(mtx);
        release = true;
    }
    changed.notify_all();
    first.join();
    second.join();
    EXPECT_TRUE(secondDone.load());
    EXPECT_EQ(stops.load(), 2);
}

TEST(AgentServices, TheNamedAccessorsReachTheServicesWhileTheyLive) {
    {
        AgentServices services;
        EXPECT_EQ(&DeviceHost::instance(), &services.deviceHost());
        EXPECT_EQ(&Reports::getInstance(), &services.reports());
        EXPECT_EQ(&ThumbsCache::getInstance(), &services.thumbnails());
        EXPECT_EQ(RevisionManager::getInstance(), &services.revisions());
        EXPECT_EQ(ARPCache::getInstance(), &services.addresses());
        EXPECT_EQ(UPNPManager::getInstance(), &services.media());
        EXPECT_EQ(&http::server::AntivirusMap::getInstance(), &services.antivirus());
        EXPECT_EQ(&http::server::CredentialCache::instance(), &services.credentials());
        EXPECT_EQ(&ViewOnly::getInstance(), &services.viewOnly());
        EXPECT_EQ(&CompressSpooledData::getInstance(), &services.compression());
        {
            // A test's own instance stands in for its scope only.
            Reports own;
            const InstalledInstance<Reports>::Scope installed(own);
            EXPECT_EQ(&Reports::getInstance(), &own);
        }
        EXPECT_EQ(&Reports::getInstance(), &services.reports());
        services.stop();
        services.stop();
    }
    EXPECT_EQ(InstalledInstance<Reports>::get(), nullptr);
    EXPECT_EQ(InstalledInstance<DeviceHost>::get(), nullptr);
    EXPECT_EQ(InstalledInstance<ARPCache>::get(), nullptr);
    EXPECT_EQ(InstalledInstance<CompressSpooledData>::get(), nullptr);
}

class IdleClient : public ICompressionClient {
public:
    void sendPrepend(const std::string&, bool, bool) override {}
    bool isClosed() const override { return false; }
};

// The address scanner inside an arp-scan stand-in that never ends, on the
// veth of the test's namespace, and the compression keep-alive started by a
// zip: the services' stop ends the scan and joins both threads, within a
// bound.
TEST(AgentServices, StopEndsTheScannerAndTheKeepAliveAndLeavesNoThread) {
    using namespace testing_support;
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    runForked([] {
        ASSERT_TRUE(enterNamespace());
        PeerNamespace peer;
        ASSERT_TRUE(peer.isReady());
        InstallFolder install;
        const std::string runs = install.addStuckArpScan();
        writeText(install / "a.txt", "content");
        const size_t before = threadCount();
        AgentServices services;
        services.start();
        EXPECT_TRUE(ARPCache::getInstance()->getAddresses().empty());
        ASSERT_TRUE(waitUntil([&] { return !readAll(runs).empty(); }, std::chrono::seconds(30)));
        const int archive = ::open((install / "a.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        IdleClient client;
        EXPECT_EQ(CompressSpooledData::compress(archive, {install / "a.txt"}, {"a.txt"}, &client), 0);
        ::close(archive);
        EXPECT_TRUE(services.compression().pumpStarted());
        const auto started = std::chrono::steady_clock::now();
        services.stop();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(10))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        const int pid = std::stoi(readAll(runs));
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "still running: " << pid;
        EXPECT_TRUE(threadsBackTo(before));
    }, 120);
}

// A stored thumbnail starts the index saver, whose delay is far off: the
// services' stop saves the index at once and joins the saver.
TEST(AgentServices, StopSavesTheThumbnailIndexAndEndsItsSaver) {
    using namespace testing_support;
    runForked([] {
        InstallFolder install;
        const std::string folder = install / "thumbnails";
        DataHandler::getSettings()->setThumbnailsPath(folder);
        DataHandler::getSettings()->setThumbnailsActive(true);
        const std::string source = install / "a.jpg";
        writeText(source, "source");
        const size_t before = threadCount();
        AgentServices services;
        services.start();
        const std::string bytes = "thumbnail";
        ASSERT_TRUE(services.thumbnails().putThumbnail(source, 64, 48, true, bytes.data(), bytes.size()));
        EXPECT_EQ(readAll(folder + "/thumbs.ini").find("path=" + source), std::string::npos);
        services.stop();
        EXPECT_NE(readAll(folder + "/thumbs.ini").find("path=" + source), std::string::npos);
        EXPECT_TRUE(threadsBackTo(before));
    });
}

// A status notification of the media client, held in its listener: the
// services' stop waits for it, and no notification starts after the stop.
TEST(AgentServices, StopJoinsTheMediaClientsNotificationsAndSendsNoMore) {
    using namespace testing_support;
    runForked([] {
        const size_t before = threadCount();
        AgentServices services;
        services.start();
        upnp_status_test::HeldListener held;
        services.media().addStatusListener(&held);  // no root found yet: no call
        services.media().rootDeviceFound(upnp_status_test::unreachableRoot());
        ASSERT_TRUE(waitUntil([&] { return held.callCount() == 1; }));

        auto stopped = std::async(std::launch::async, [&] { services.stop(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        held.release();
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        services.media().rootDeviceFound(upnp_status_test::unreachableRoot());
        EXPECT_TRUE(threadsBackTo(before));
        EXPECT_EQ(held.callCount(), 1);
        services.media().removeStatusListener(&held);
    });
}

}  // namespace
}  // namespace tov_shared
