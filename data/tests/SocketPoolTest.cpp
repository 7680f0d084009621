// The pool and its data sockets against the service double's data host (TLS
// on loopback): the first line of each data connection, the retry after a
// dropped connect, giving up after two, shutdown with a silent peer and with
// a connect that never completes, the idle monitor, and the session refresh.
// The transfer itself is played by a small stand-in that reads until its
// connection fails, as a spooler blocked on a silent peer does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/Json.h"
#include "common/tests/LogCapture.h"
#include "data/tests/DataTestSupport.h"
#include "data/DataSocket.h"
#include "data/SocketPool.h"
#include "device/DeviceSettings.h"
#include "shared/lightAPI/JsonTree.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
namespace sd = service_double;
using testing_support::LogCapture;
using testing_support::waitUntil;

namespace {

// What the stand-in transfers and the hooks saw.
struct Seen {
    // Guards the two vectors and the rollback count, which the hooks change on other threads. The
    // atomics below are used without it.
    std::mutex mtx;
    // Strong references, which keep a data socket alive after the pool has let it go; the tests
    // empty this once they have looked.
    std::vector<std::shared_ptr<DataSocket>> sockets;
    // In order of the calls, with repeats, since a session is refreshed again on later activity.
    std::vector<Session*> refreshed;
    int rollbacks = 0;
    // Transfers started whose thread has not finished; TearDown waits for zero.
    std::atomic<int> running{0};
    std::atomic<int> socketErrors{0};
};

// Reports its start, then reads until the connection fails.
class ReadingTransfer : public IDataTransfer, public std::enable_shared_from_this<ReadingTransfer> {
public:
    ReadingTransfer(HTTPSocket* connection, std::shared_ptr<IDataListener> listener, std::shared_ptr<Seen> seen)
        : connection(connection), listener(std::move(listener)), seen(std::move(seen)) {}
    // The count goes up before the thread exists, so nobody can see zero between the start and the
    // thread's first step. The thread is detached, so its copy of the shared pointer is what keeps
    // this object alive; the object must therefore be made by make_shared.
    void start() override {
        ++seen->running;
        const auto self = shared_from_this();
        std::thread([self] { self->run(); }).detach();
    }
    // Does nothing, so a blocked read ends only when its connection does. The shutdown tests rely
    // on this: they pass only if the pool closes the connection itself.
    void stop() override {}

private:
    // The order at the end matters. The error is counted before the listener hears of it, so a
    // test that sees the socket leave the pool also sees the count. The listener is released
    // before running drops, so zero means this thread holds no data socket any more.
    void run() {
        listener->requestStarted();
        std::string line;
        try {
            while (connection->readLine(line) > 0) listener->refreshMonitor(static_cast<int64_t>(line.size()));
        } catch (const std::exception&) {
        }
        ++seen->socketErrors;
        listener->socketError(io_exception("data connection ended"));
        listener.reset();
        --seen->running;
    }
    HTTPSocket* connection;
    std::shared_ptr<IDataListener> listener;
    std::shared_ptr<Seen> seen;
};

// Each hook captures the shared pointer by value, so the record outlives the test body if a thread
// calls late.
SocketPool::Hooks hooksFor(const std::shared_ptr<Seen>& seen) {
    SocketPool::Hooks hooks;
    hooks.refreshSession = [seen](Session* session) {
        std::lock_guard<std::mutex> lock(seen->mtx);
        seen->refreshed.push_back(session);
    };
    // Counts first and throws afterwards, so the tests see the call although it fails.
    hooks.rollbackRevision = [seen](const DataRequest&) {
        std::lock_guard<std::mutex> lock(seen->mtx);
        ++seen->rollbacks;
        throw revision_exception("rollback refused");  // must not end the thread
    };
    hooks.startTransfer = [seen](const DataRequest&, HTTPSocket* connection, std::shared_ptr<IDataListener> listener,
                                 DeviceSettings*, bool) -> std::shared_ptr<IDataTransfer> {
        {
            std::lock_guard<std::mutex> lock(seen->mtx);
            // The listener handed to a transfer is the data socket itself; casting it back gives
            // the tests its state and attempts.
            seen->sockets.push_back(std::dynamic_pointer_cast<DataSocket>(listener));
        }
        return std::make_shared<ReadingTransfer>(connection, std::move(listener), seen);
    };
    return hooks;
}

// Only the data port and the time-out vary in effect: the control port is just a value expected
// back in the first line. A time-out of zero means no idle limit, and a small one such as 300 lets
// the monitor act soon.
DataRequest requestTo(int dataPort, int32_t dataTimeOut, const std::string& resource = "/a.txt") {
    const SessionParams params("127.0.0.1", 4000, "127.0.0.1", dataPort, DeviceID("DEV-DATA"), "Data device", 30000,
                               dataTimeOut);
    DataRequest request;
    request.sessionParams = params;
    request.resource = resource;
    request.size = 10;
    request.rvid = "rv-1";
    request.token = "dG9rZW4tdG9rZW4tdG9rZW4=";
    return request;
}

// Data host log entries with a first line, in arrival order.
std::vector<std::string> firstLines(const sd::TempDir& dir) {
    std::vector<std::string> out;
    std::istringstream lines(sd::readFinishedLines(dir.file("data.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        const JsonTree tree = parseTree(line);
        if (Json::getItem(tree.get(), "line")) out.push_back(Json::getString(tree.get(), "line", ""));
    }
    return out;
}

// The data host's port from the double's ports.json.
int dataPortOf(const sd::TempDir& dir) {
    // A missing port gives -1, which startDouble refuses.
    const JsonTree ports = parseTree(sd::readText(dir.file("ports.json")));
    return static_cast<int>(Json::getInt(ports.get(), "data", -1));
}

// Made-up addresses that serve only as identities: the tests compare them and must never follow
// them.
Session* const kSessionA = reinterpret_cast<Session*>(0x1000);
Session* const kSessionB = reinterpret_cast<Session*>(0x2000);

class SocketPoolTest : public ::testing::Test {
protected:
    void startDouble(const std::string& routes = "{}") {
        // The certificate comes first, as the service needs it and OpenSSL's default trust is
        // pointed at it through the environment before any client connects.
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
        service = std::make_unique<sd::ServiceDouble>(dir, *certificate, routes);
        dataPort = dataPortOf(dir);
        ASSERT_GT(dataPort, 0);
    }
    void SetUp() override { LogCapture::instance().mark(); }
    void TearDown() override {
        // Every stand-in thread is done before the test's objects go.
        EXPECT_TRUE(waitUntil([&] { return seen->running == 0; }, std::chrono::seconds(30)));
        ::unsetenv("SSL_CERT_FILE");
    }

    // Declared first and so destroyed last, after the service and the certificate that use the
    // directory.
    sd::TempDir dir;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
    int dataPort = -1;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    // The pool is given its address; pools are local to the test bodies and so are gone before it.
    DeviceSettings settings{nullptr};
};

TEST_F(SocketPoolTest, EachDataConnectionStartsWithTheSessionLine) {
    startDouble();
    SocketPool pool(hooksFor(seen), &settings);
    ASSERT_NO_THROW(pool.request(kSessionA, requestTo(dataPort, 30000), true));
    ASSERT_NO_THROW(pool.request(kSessionB, requestTo(dataPort, 30000, "/b.txt"), false));
    // Both requests return before their connections are up, so the lines are awaited.
    ASSERT_TRUE(waitUntil([&] { return firstLines(dir).size() == 2; }, std::chrono::seconds(30)));
    for (const std::string& line : firstLines(dir)) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        const JsonTree tree = parseTree(line);
        ASSERT_TRUE(tree) << line;
        EXPECT_EQ(Json::getString(tree.get(), "controlHost", ""), "127.0.0.1");
        EXPECT_EQ(Json::getInt(tree.get(), "controlPort", 0), 4000);
        EXPECT_EQ(Json::getString(tree.get(), "dataHost", ""), "127.0.0.1");
        EXPECT_EQ(Json::getInt(tree.get(), "dataPort", 0), dataPort);
        EXPECT_EQ(Json::getString(tree.get(), "deviceName", ""), "Data device");
        EXPECT_NE(Json::getItem(tree.get(), "deviceID"), nullptr);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mtx);
        return seen->refreshed.size() >= 2;
    }));
    std::vector<std::shared_ptr<DataSocket>> sockets;
    {
        // The two connections proceed independently, so either session may be refreshed first.
        std::lock_guard<std::mutex> lock(seen->mtx);
        EXPECT_TRUE((seen->refreshed[0] == kSessionA && seen->refreshed[1] == kSessionB) ||
                    (seen->refreshed[0] == kSessionB && seen->refreshed[1] == kSessionA));
        // Takes the references out under the lock, so that dropping them below really releases
        // them.
        sockets.swap(seen->sockets);
    }
    {
        for (const auto& socket : sockets) {
            EXPECT_EQ(socket->getState().getName(), "CONNECTED");
            EXPECT_EQ(socket->getAttempts(), 1);
            // A data socket serves one request. A second connect is refused and makes no attempt,
            // so port 1 is never tried.
            EXPECT_FALSE(socket->connect(requestTo(1, 0), true));
            EXPECT_EQ(socket->getAttempts(), 1);
        }
        sockets.clear();
    }
    // The pool keeps its own references, so dropping the test's changes nothing.
    EXPECT_EQ(pool.size(), 2u);

    // Shutdown with silent peers: the forced close ends the blocked reads.
    pool.shutdown();
    EXPECT_EQ(pool.size(), 0u);
    // Exact right after shutdown returns, because it waits for the transfers to report their ends.
    EXPECT_EQ(seen->socketErrors.load(), 2);
    EXPECT_TRUE(LogCapture::instance().waitFor("Socket pool shutdown"));
    try {
        pool.request(kSessionA, requestTo(dataPort, 30000), true);
        ADD_FAILURE() << "a closing pool took a request";
    } catch (const illegal_state_exception& e) {
        EXPECT_STREQ(e.what(), "Socket pool is closing: Request denied.");
    }
    // The refused request must not leave an entry behind.
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(SocketPoolTest, ADroppedConnectIsRetriedOnce) {
    // The data host drops the first connection and serves the next one.
    startDouble(R"({"@data": {"drop": 1}})");
    SocketPool pool(hooksFor(seen), &settings);
    pool.request(kSessionA, requestTo(dataPort, 30000), true);
    ASSERT_TRUE(waitUntil([&] { return firstLines(dir).size() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mtx);
        return seen->sockets.size() == 1;
    }));
    std::shared_ptr<DataSocket> socket;
    {
        std::lock_guard<std::mutex> lock(seen->mtx);
        socket.swap(seen->sockets[0]);
        seen->sockets.clear();
    }
    EXPECT_EQ(socket->getState().getName(), "CONNECTED");
    // The dropped attempt and the one that succeeded.
    EXPECT_EQ(socket->getAttempts(), 2);
    socket.reset();
    EXPECT_EQ(testing_support::countOf(LogCapture::instance().text(), "Retrying data connection: "), 1u);
    pool.shutdown();
}

TEST_F(SocketPoolTest, TwoFailedConnectsRollBackOnceAndLeaveThePool) {
    // Works on the registry without a pool, so the test can hold the data socket itself and look
    // at it after it has left the list.
    const auto registry = std::make_shared<SocketPool::Registry>(hooksFor(seen));
    std::weak_ptr<DataSocket> gone;
    {
        const auto socket = std::make_shared<DataSocket>(registry, &settings);
        gone = socket;
        {
            std::lock_guard<std::mutex> lock(registry->listLock);
            // Listed by hand before connecting, so that its removal can be observed.
            registry->sockets.push_back(socket);
        }
        // True means the request was taken, not that a connection exists; the attempts go on after
        // the call returns.
        ASSERT_TRUE(socket->connect(requestTo(data_test::closedPort(), 30000), false));
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(registry->listLock);
            return registry->sockets.empty();
        }));
        // The state never moved on, as neither attempt got a connection.
        EXPECT_EQ(socket->getState().getName(), "CONNECTING");
        EXPECT_EQ(socket->getAttempts(), 2);
    }
    // Nobody holds a socket that gave up before a spooler existed.
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }));
    std::lock_guard<std::mutex> lock(seen->mtx);
    // Once for the request, not once for each of the two attempts.
    EXPECT_EQ(seen->rollbacks, 1);
}

TEST_F(SocketPoolTest, ShutdownEndsAConnectThatNeverCompletes) {
    data_test::SilentListener silent;
    SocketPool pool(hooksFor(seen), &settings);
    pool.request(kSessionA, requestTo(silent.port, 30000), true);
    // Waits until the attempt has its HTTP socket, so that shutdown meets a connect under way and
    // not one still to begin.
    ASSERT_TRUE(LogCapture::instance().waitFor("Connection created using http socket: "));
    const auto started = std::chrono::steady_clock::now();
    pool.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(pool.size(), 0u);
    std::lock_guard<std::mutex> lock(seen->mtx);
    EXPECT_EQ(seen->rollbacks, 1);
    // No connection was made, so no transfer was ever started.
    EXPECT_TRUE(seen->sockets.empty());
}

TEST_F(SocketPoolTest, AnIdleDataConnectionIsClosedByItsMonitor) {
    startDouble();
    SocketPool pool(hooksFor(seen), &settings);
    // After the first line the peer stays silent, so nothing refreshes the monitor and the short
    // limit runs out.
    pool.request(kSessionA, requestTo(dataPort, 300), true);
    ASSERT_TRUE(waitUntil([&] { return seen->socketErrors == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(waitUntil([&] { return pool.size() == 0; }));
    std::lock_guard<std::mutex> lock(seen->mtx);
    // An idle close counts as a failed request and is rolled back like a failed connect.
    EXPECT_EQ(seen->rollbacks, 1);
    seen->sockets.clear();
}

TEST_F(SocketPoolTest, ADataTimeOutOfZeroSetsNoIdleLimit) {
    startDouble();
    SocketPool pool(hooksFor(seen), &settings);
    pool.request(kSessionA, requestTo(dataPort, 0), true);
    ASSERT_TRUE(LogCapture::instance().waitFor("Data request started: "));
    // No monitor and the transfer stays; its activity still keeps the
    // ordering session alive.
    EXPECT_EQ(testing_support::countOf(LogCapture::instance().text(), "Starting monitor for socket handler"), 0u);
    EXPECT_EQ(pool.size(), 1u);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mtx);
        return !seen->refreshed.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(seen->mtx);
        for (Session* refreshed : seen->refreshed) EXPECT_EQ(refreshed, kSessionA);
        seen->sockets.clear();
    }
    // Still zero here, so the one error counted below comes from the shutdown and not from an idle
    // close.
    EXPECT_EQ(seen->socketErrors.load(), 0);
    pool.shutdown();
    EXPECT_EQ(seen->socketErrors.load(), 1);
}

TEST_F(SocketPoolTest, ShutdownOfAnEmptyPoolReturnsAtOnce) {
    SocketPool pool(hooksFor(seen), nullptr);
    try {
        // Refused for the missing settings before anything is added, which leaves the pool empty
        // for the shutdown below.
        pool.request(kSessionA, requestTo(1, 0), true);
        ADD_FAILURE() << "a pool without device settings took a request";
    } catch (const illegal_state_exception& e) {
        EXPECT_STREQ(e.what(), "Device settings not set in socket pool");
    }
    const auto started = std::chrono::steady_clock::now();
    pool.shutdown();
    // With no sockets there is nothing to wait for; the bound is tight enough to show a fixed
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_TRUE(LogCapture::instance().waitFor("Socket pool shutdown"));
}

}  // namespace
