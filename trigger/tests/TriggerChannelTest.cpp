// The trigger logic's loop with its notification channel, against the
// service double in a forked child inside a network namespace of its own:
// the channel a redirect reply names is opened and watched, a lost channel
// is replaced through a new redirect, and a device's trigger logic started
// and stopped under an open channel many times leaves no thread or socket.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "device/DeviceSettings.h"
#include "common/FileTools.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ForkedTest.h"
#include "config/StatusCodeCmd.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/PersistConnection.h"
#include "trigger/TriggerLogic.h"
#include "trigger/tests/FakeDevice.h"

using namespace tov_shared;
using service_double::Certificate;
using service_double::descriptorCount;
using service_double::eventually;
using service_double::inNamespace;
using service_double::threadCount;
using service_double::ServiceDouble;
using service_double::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char* const kRedirectPath = "/redirect";
const char* const kNotifyPath = "/notify";

// The redirect names the double's own stream.
const char* const kRoutes =
    R"({"/redirect": {"replies": [{"status": 200, "body": )"
    R"("{\"persistanceHost\":\"https://127.0.0.1:${port:https}/notify\",\"persistanceToken\":\"tok-1\"}"}]},)"
    R"( "/notify": {"stream": true}})";

struct LoopWorld {
    LoopWorld() : certificate(dir), settings(nullptr) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        ::mkdir(dir.file("app").c_str(), 0755);
        tov_shared::testing_support::useAppFolder(dir.file("app"));
        peer.reset(new ServiceDouble(dir, certificate, kRoutes));
        settings.setProductionListener(&device);
    }
    std::unique_ptr<TriggerLogic> startLogic() {
        std::unique_ptr<TriggerLogic> logic(new TriggerLogic(&mailbox, &settings));
        logic->setConfig(TriggerConfig(peer->url(kRedirectPath), "", "", 60000, DeviceID("DEV-C"), 0, "",
                                       "Startup"));
        logic->start();
        return logic;
    }

    TempDir dir;
    Certificate certificate;
    std::unique_ptr<ServiceDouble> peer;
    trigger_test::FakeDevice device;
    DeviceSettings settings;
    PersistentTrigger mailbox;
};

bool hasParam(const service_double::Request& r, const std::string& pair) {
    return ("&" + r.query + "&").find("&" + pair + "&") != std::string::npos;
}

}  // namespace

TEST(TriggerChannelTest, NoopsKeepTheChannelSilenceEndsItAndANewRedirectReplacesIt) {
    inNamespace(
        [] {
            PersistConnection::setIdleLimitForTesting(500);
            // Only the loop's pause draws from rand(): this seed makes the
            // first two pauses about 10 s, the shortest the loop takes.
            std::srand(6655);
            LoopWorld world;
            StatusCodeCmd::setConnected(false);
            std::unique_ptr<TriggerLogic> logic = world.startLogic();
            ASSERT_TRUE(world.peer->waitForChannels(1, seconds(30)));
            EXPECT_TRUE(eventually([&] { return logic->isConnected(); }, seconds(5)));
            EXPECT_TRUE(StatusCodeCmd::isConnected());
            for (int i = 0; i < 10; ++i) {
                ASSERT_EQ(1, world.peer->push(R"({"command":"NOOP"})"));
                std::this_thread::sleep_for(milliseconds(150));
            }
            EXPECT_EQ(1u, world.peer->requestsTo(kRedirectPath).size());
            EXPECT_EQ(1u, world.peer->requestsTo(kNotifyPath).size());
            EXPECT_TRUE(logic->isConnected());

            // Silence past the limit: the channel goes and the status shows it.
            ASSERT_TRUE(eventually([&] { return !StatusCodeCmd::isConnected(); }, seconds(10)));
            EXPECT_FALSE(logic->isConnected());
            EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10)));

            // After the pause: a new redirect, with the reason of a reconnect,
            // and a new channel.
            ASSERT_TRUE(world.peer->waitForRequestsTo(kNotifyPath, 2, seconds(40)));
            const auto redirects = world.peer->requestsTo(kRedirectPath);
            ASSERT_EQ(2u, redirects.size());
            EXPECT_TRUE(hasParam(redirects[0], "ConnectReason=Startup")) << redirects[0].query;
            EXPECT_TRUE(hasParam(redirects[1], "ConnectReason=Connect")) << redirects[1].query;
            EXPECT_EQ("EntryToken=tok-1", world.peer->requestsTo(kNotifyPath)[1].query);
            EXPECT_TRUE(world.peer->waitForChannels(1, seconds(10)));

            logic->stop();
            EXPECT_FALSE(StatusCodeCmd::isConnected());
            EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10)));
        },
        150);
}

TEST(TriggerChannelTest, DisabledDeviceOpensNoChannel) {
    inNamespace(
        [] {
            LoopWorld world;
            world.device.disabled = true;
            std::unique_ptr<TriggerLogic> logic = world.startLogic();
            ASSERT_TRUE(world.peer->waitForRequestsTo(kRedirectPath, 1, seconds(30)));
            std::this_thread::sleep_for(milliseconds(1500));
            EXPECT_TRUE(world.peer->requestsTo(kNotifyPath).empty());
            EXPECT_TRUE(hasParam(world.peer->requestsTo(kRedirectPath)[0], "DeviceEnabled=false"));
            logic->stop();
        },
        90);
}

// Each cycle: a device's trigger logic starts, gets its channel open, and is
// stopped while the reader is blocked in its read. Nothing may stay behind.
TEST(TriggerChannelTest, FiftyStartStopCyclesUnderAnOpenChannelLeaveNoThreadOrSocket) {
    inNamespace(
        [] {
            LoopWorld world;
            int threads = -1;
            int descriptors = -1;
            const int cycles = 51;  // the first warms up the logger and the health script
            for (int i = 0; i < cycles; ++i) {
                std::unique_ptr<TriggerLogic> logic = world.startLogic();
                ASSERT_TRUE(world.peer->waitForChannels(1, seconds(30))) << "cycle " << i;
                ASSERT_TRUE(eventually([&] { return logic->isConnected(); }, seconds(5))) << "cycle " << i;
                logic->stop();
                EXPECT_FALSE(logic->isConnected());
                logic.reset();
                ASSERT_TRUE(world.peer->waitForChannels(0, seconds(10))) << "cycle " << i;
                if (i == 0) {
                    // The first reader and watchdog end a moment after their socket.
                    std::this_thread::sleep_for(milliseconds(500));
                    threads = threadCount();
                    descriptors = descriptorCount();
                }
            }
            EXPECT_EQ(static_cast<size_t>(cycles), world.peer->requestsTo(kNotifyPath).size());
            EXPECT_TRUE(eventually(
                [&] { return threadCount() == threads && descriptorCount() == descriptors; }, seconds(20)))
                << "threads " << threads << " -> " << threadCount() << ", descriptors " << descriptors
                << " -> " << descriptorCount();
        },
        240);
}

// Two stops at once while the reader is blocked in its read: both return
// within the bound, neither before the logic's threads are joined, and no
// thread of the logic stays behind.
TEST(TriggerChannelTest, ConcurrentStopsReturnInTimeAndLeaveNoThread) {
    inNamespace(
        [] {
            LoopWorld world;
            {
                // Warms up the logger and the health script.
                std::unique_ptr<TriggerLogic> logic = world.startLogic();
                ASSERT_TRUE(world.peer->waitForChannels(1, seconds(30)));
                logic->stop();
            }
            ASSERT_TRUE(world.peer->waitForChannels(0, seconds(10)));
            std::this_thread::sleep_for(milliseconds(500));
            const int threads = threadCount();
            for (int round = 0; round < 5; ++round) {
                std::unique_ptr<TriggerLogic> logic = world.startLogic();
                ASSERT_TRUE(world.peer->waitForChannels(1, seconds(30))) << round;
                ASSERT_TRUE(eventually([&] { return logic->isConnected(); }, seconds(5))) << round;
                std::atomic<int> returned{0};
                std::atomic<int> leftRunning{0};
                auto stopper = [&] {
                    logic->stop();
                    leftRunning += static_cast<int>(logic->threadsRunning());
                    ++returned;
                };
                std::thread first(stopper);
                std::thread second(stopper);
                const bool inTime = eventually([&] { return returned == 2; }, seconds(20));
                first.join();
                second.join();
                ASSERT_TRUE(inTime) << round;
                EXPECT_EQ(0, leftRunning.load()) << round;
                EXPECT_FALSE(logic->isConnected());
            }
            EXPECT_TRUE(eventually([&] { return threadCount() == threads; }, seconds(20)))
                << "threads " << threads << " -> " << threadCount();
        },
        240);
}
