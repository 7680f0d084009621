// The notification channel against the service double, in a forked child
// inside a network namespace of its own (loopback only): the GET with its
// entry token, events handed to the owner, the idle watchdog, the ways a
// stream ends, and shutdowns racing the reader and the watchdog. The child
// also checks that every channel's threads and sockets are gone afterwards.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceSettings.h"
#include "common/FileTools.h"
#include "common/ThreadOwner.h"
#include "common/ZLog.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ForkedTest.h"
#include "config/StatusCodeCmd.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/PersistConnection.h"
#include "trigger/tests/FakeDevice.h"

using namespace tov_shared;
using service_double::backTo;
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

const char* const kNotifyPath = "/notify";
const char* const kStreamRoute = R"({"/notify": {"stream": true}})";

// Records what the channels report. Like the trigger logic it keeps the
// current channel under a lock of its own and forgets it in connectionClosed:
// a channel may be gone once it has been reported closed.
class RecordingOwner : public IPersistNotification {
public:
    void setCurrent(PersistConnection* connection) {
        std::lock_guard<std::recursive_mutex> lock(currentMtx);
        current = connection;
        std::lock_guard<std::mutex> record(mtx);
        live.insert(connection);
    }
    bool hasCurrent() {
        std::lock_guard<std::recursive_mutex> lock(currentMtx);
        return current != nullptr;
    }
    void shutdownCurrent() {
        std::lock_guard<std::recursive_mutex> lock(currentMtx);
        if (current) current->shutdown();
    }

    void notify(TriggerEvent event, std::string line) override {
        std::lock_guard<std::mutex> lock(mtx);
        commands.push_back(event.getCommand().getName());
        lines.push_back(line);
        changed.notify_all();
    }
    void connectionClosed(PersistConnection* connection) override {
        std::lock_guard<std::recursive_mutex> current_lock(currentMtx);
        if (connection == current) current = nullptr;
        // Still valid here: a second shutdown must neither tell again nor hang.
        if (reenter) {
            EXPECT_EQ(0, connection->shutdown());
        }
        std::lock_guard<std::mutex> lock(mtx);
        // An address is only reused after its channel was deleted, which
        // comes after its one report: a report for no live channel repeats one.
        if (live.erase(connection) == 0) ++repeated;
        ++closedTotal;
        changed.notify_all();
    }
    bool waitClosed(int total, milliseconds limit) {
        std::unique_lock<std::mutex> lock(mtx);
        return changed.wait_for(lock, limit, [&] { return closedTotal >= total; });
    }
    bool waitEvents(size_t count, milliseconds limit) {
        std::unique_lock<std::mutex> lock(mtx);
        return changed.wait_for(lock, limit, [&] { return commands.size() >= count; });
    }
    int closedCount() {
        std::lock_guard<std::mutex> lock(mtx);
        return closedTotal;
    }
    // Reports beyond the first of a channel.
    int repeatedCloses() {
        std::lock_guard<std::mutex> lock(mtx);
        return repeated;
    }

    std::mutex mtx;
    std::condition_variable changed;
    std::vector<std::string> commands;
    std::vector<std::string> lines;
    std::set<PersistConnection*> live;  // opened, not yet reported closed
    int repeated = 0;
    int closedTotal = 0;
    std::atomic<bool> reenter{false};
    std::recursive_mutex currentMtx;
    PersistConnection* current = nullptr;
};

// One child: its own namespace, the double with the given routes, and a
// device for the channels' settings.
struct ChannelWorld {
    explicit ChannelWorld(const std::string& routes)
        : certificate(dir), settings(nullptr) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        ::mkdir(dir.file("app").c_str(), 0755);
        tov_shared::testing_support::useAppFolder(dir.file("app"));
        peer.reset(new ServiceDouble(dir, certificate, routes));
        settings.setProductionListener(&device);
    }
    std::shared_ptr<PersistConnection> open(const std::string& token = "token") {
        std::shared_ptr<PersistConnection> c =
            PersistConnection::create(&owner, ProvisionWrapper(token, peer->url(kNotifyPath)), &settings);
        owner.setCurrent(c.get());
        c->start(readers);
        return c;
    }

    TempDir dir;
    Certificate certificate;
    std::unique_ptr<ServiceDouble> peer;
    trigger_test::FakeDevice device;
    DeviceSettings settings;
    RecordingOwner owner;
    // Last: its readers are joined before the owner and the settings go.
    ThreadOwner readers;
};

}  // namespace

TEST(PersistConnectionTest, EntryTokenIsTheQueryParameterAndEventsReachTheOwnerInOrder) {
    inNamespace([] {
        // The first line ends in a carriage return before its newline: it
        // reaches the parser with it and still parses.
        ChannelWorld world(R"({"/notify": {"stream": true, "lines": ["{\"command\":\"WAKE\",\"host\":\"h\"}\r"]}})");
        const std::string token = "t0k&en=/+ \xC3\xA9";
        StatusCodeCmd::setConnected(false);
        std::shared_ptr<PersistConnection> channel = world.open(token);
        ASSERT_TRUE(world.peer->waitForChannels(1, seconds(20)));
        ASSERT_TRUE(world.owner.waitEvents(1, seconds(10)));
        EXPECT_TRUE(channel->isConnected());
        // The reader marks the channel after it has handed the line over.
        EXPECT_TRUE(eventually([&] { return channel->hasReceived(); }, seconds(10)));
        EXPECT_TRUE(StatusCodeCmd::isConnected());

        const auto gets = world.peer->requestsTo(kNotifyPath);
        ASSERT_EQ(1u, gets.size());
        EXPECT_EQ("GET", gets[0].method);
        EXPECT_EQ("EntryToken=" + service_double::queryEncode(token), gets[0].query);
        // Only in the request line: no header carries it.
        const std::string headers = gets[0].entry.substr(gets[0].entry.find("\"headers\""));
        EXPECT_EQ(std::string::npos, headers.find("t0k")) << gets[0].entry;

        EXPECT_EQ(1, world.peer->push(R"({"command":"NOOP"})"));
        EXPECT_EQ(1, world.peer->push(R"({"command":"LOG_GET"})"));
        ASSERT_TRUE(world.owner.waitEvents(3, seconds(10)));
        {
            std::lock_guard<std::mutex> lock(world.owner.mtx);
            EXPECT_EQ((std::vector<std::string>{"WAKE", "NOOP", "LOG_GET"}), world.owner.commands);
            EXPECT_EQ("{\"command\":\"WAKE\",\"host\":\"h\"}\r", world.owner.lines[0]);
        }
        EXPECT_EQ(0, world.owner.closedCount());

        // The owner ends it: told once, and the service sees the socket go.
        world.owner.reenter = true;
        world.owner.shutdownCurrent();
        EXPECT_EQ(1, world.owner.closedCount());
        EXPECT_FALSE(world.owner.hasCurrent());
        EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10)));
    });
}

// The channel's socket sends each write at once, as the data and control
// connections do.
TEST(PersistConnectionTest, ChannelSocketSendsEachWriteAtOnce) {
    inNamespace([] {
        ChannelWorld world(kStreamRoute);
        std::shared_ptr<PersistConnection> channel = world.open();
        ASSERT_TRUE(world.peer->waitForChannels(1, seconds(20)));
        EXPECT_EQ(tov_shared::testing_support::noDelayOfSocketsTo(world.peer->httpsPort()), std::vector<bool>{true});
        world.owner.shutdownCurrent();
        EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10)));
    });
}

// At TRACE, events that arrive with the response head leave no secret in
// the log: neither a password nor an activation code.
TEST(PersistConnectionTest, TraceLogHoldsNoPasswordAndNoActivationCode) {
    inNamespace([] {
        ChannelWorld world(
            R"({"/notify": {"stream": true, "lines": [)"
            R"("{\"command\":\"RESET_PASSWORD\",\"host\":\"h\",\"user\":\"u\",\"password\":\"Pw-Secret-91\"}",)"
            R"("{\"command\":\"CREATE_SHARE\",\"host\":\"h\",\"code\":\"ACT-CODE-5521\"}"]}})");
        ZLog::setCustomLogPath(world.dir.path);
        ZLog::init("t", true, false, LOG_TRACE, 5, 1 << 24);
        world.open();
        ASSERT_TRUE(world.owner.waitEvents(2, seconds(20)));
        world.owner.shutdownCurrent();
        ZLog::flush();
        const std::string log = service_double::readText(world.dir.file("t.0.log"));
        ZLog::shutdown();
        EXPECT_NE(std::string::npos, log.find("command=RESET_PASSWORD")) << log;
        EXPECT_NE(std::string::npos, log.find("command=CREATE_SHARE")) << log;
        EXPECT_EQ(std::string::npos, log.find("Pw-Secret-91")) << log;
        EXPECT_EQ(std::string::npos, log.find("ACT-CODE-5521")) << log;
    });
}

// The reader's last word names the channel it lets go of.
TEST(PersistConnectionTest, ReaderEndsWithTheDeletingLineForItsChannel) {
    inNamespace([] {
        ChannelWorld world(R"({"/notify": {"stream": true, "end": true}})");
        ZLog::setCustomLogPath(world.dir.path);
        ZLog::init("t", true, false, LOG_INFO, 5, 1 << 24);
        std::shared_ptr<PersistConnection> channel = world.open();
        std::ostringstream address;
        address << static_cast<const void*>(channel.get());
        ASSERT_TRUE(world.owner.waitClosed(1, seconds(30)));
        world.readers.joinAll();
        ZLog::flush();
        const std::string log = service_double::readText(world.dir.file("t.0.log"));
        ZLog::shutdown();
        const size_t closed = log.find("Persistent connection shutdown");
        const size_t deleting = log.find("Deleting persistent connection: " + address.str() + "\n");
        ASSERT_NE(std::string::npos, deleting) << log;
        EXPECT_LT(closed, deleting) << log;
    });
}

// Ways the service ends or spoils a stream: each ends the channel, the
// owner hears of it once and receives no event.
struct EndCase {
    const char* name;
    const char* route;
};

class PersistConnectionEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(PersistConnectionEndTest, ChannelEndsAndOwnerIsToldOnce) {
    const EndCase c = GetParam();
    inNamespace([&] {
        ChannelWorld world(c.route);
        world.open();
        ASSERT_TRUE(world.owner.waitClosed(1, seconds(30))) << c.name;
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(1, world.owner.closedCount()) << c.name;
        std::lock_guard<std::mutex> lock(world.owner.mtx);
        EXPECT_TRUE(world.owner.commands.empty()) << c.name;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PersistConnectionEndTest,
    ::testing::Values(EndCase{"empty first line", R"({"/notify": {"stream": true, "lines": [""]}})"},
                      EndCase{"closed before a line", R"({"/notify": {"stream": true, "end": true}})"},
                      EndCase{"status 500", R"({"/notify": {"replies": [{"status": 500, "body": "no"}]}})"},
                      EndCase{"empty object", R"({"/notify": {"stream": true, "lines": ["{}"]}})"},
                      EndCase{"unknown command", R"({"/notify": {"stream": true, "lines": ["{\"command\":\"PING\"}"]}})"},
                      EndCase{"not JSON", R"({"/notify": {"stream": true, "lines": ["hello"]}})"},
                      EndCase{"lone carriage return", R"({"/notify": {"stream": true, "lines": ["\r"]}})"},
                      EndCase{"connection dropped", R"({"/notify": {"replies": [{"close": true}]}})"}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(PersistConnectionTest, NoNotificationServerEndsTheChannel) {
    inNamespace([] {
        ChannelWorld world(kStreamRoute);
        // A port nothing listens on.
        std::shared_ptr<PersistConnection> c = PersistConnection::create(
            &world.owner, ProvisionWrapper("t", "https://127.0.0.1:9/notify"), &world.settings);
        world.owner.setCurrent(c.get());
        c->start(world.readers);
        EXPECT_TRUE(world.owner.waitClosed(1, seconds(30)));
    });
}

TEST(PersistConnectionTest, LinesWithinTheIdleLimitKeepItOpenSilenceEndsIt) {
    inNamespace([] {
        // A limit that a push and its line still meet on a loaded machine
        // under a sanitizer, where one push may take most of a second.
        PersistConnection::setIdleLimitForTesting(2500);
        ChannelWorld world(kStreamRoute);
        world.open();
        ASSERT_TRUE(world.peer->waitForChannels(1, seconds(20)));
        // Three times the limit, a NOOP every 500 ms.
        for (int i = 0; i < 15; ++i) {
            ASSERT_EQ(1, world.peer->push(R"({"command":"NOOP"})"));
            std::this_thread::sleep_for(milliseconds(500));
        }
        ASSERT_TRUE(world.owner.waitEvents(15, seconds(10)));
        EXPECT_EQ(0, world.owner.closedCount());
        // Silence: the watchdog ends the channel, and the reader, blocked in
        // its read, lets go of the socket at once.
        ASSERT_TRUE(world.owner.waitClosed(1, seconds(10)));
        EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10)));
        EXPECT_EQ(1, world.owner.closedCount());
        EXPECT_EQ(0, world.owner.repeatedCloses());
    });
}

// Shutdowns at every stage of the reader (before it connects, while it
// connects, while it reads) and racing the watchdog: each channel's owner is
// told exactly once, the process goes on, and no thread or socket stays.
TEST(PersistConnectionTest, ShutdownsRacingReaderAndWatchdogTellTheOwnerOnceAndLeakNothing) {
    inNamespace(
        [] {
            ChannelWorld world(kStreamRoute);
            // Warm up: the logger, the double's first answers.
            world.open();
            world.owner.shutdownCurrent();
            ASSERT_TRUE(world.owner.waitClosed(1, seconds(10)));
            ASSERT_TRUE(world.peer->waitForChannels(0, seconds(10)));
            // The owner is told before the warm-up's threads have let go of
            // the channel and its socket: joined, they have.
            world.readers.joinAll();
            world.readers.reopen();
            std::this_thread::sleep_for(milliseconds(300));
            const int threads = threadCount();
            const int descriptors = descriptorCount();

            const int rounds = 40;
            for (int i = 0; i < rounds; ++i) {
                // Idle limits near the shutdown delay, so that both win sometimes.
                PersistConnection::setIdleLimitForTesting(1 + (i % 5) * 10);
                world.owner.reenter = (i % 2) == 0;
                world.open();
                std::this_thread::sleep_for(std::chrono::microseconds((i % 8) * 2500));
                world.owner.shutdownCurrent();
                world.owner.shutdownCurrent();  // finds none: the channel was forgotten
            }
            ASSERT_TRUE(world.owner.waitClosed(1 + rounds, seconds(30)));
            EXPECT_TRUE(backTo(threads, descriptors, seconds(20)))
                << "threads " << threads << " -> " << threadCount() << ", descriptors " << descriptors
                << " -> " << descriptorCount();
            EXPECT_EQ(1 + rounds, world.owner.closedCount());
            EXPECT_EQ(0, world.owner.repeatedCloses());
            EXPECT_TRUE(world.peer->waitForChannels(0, seconds(10)));
        },
        180);
}
