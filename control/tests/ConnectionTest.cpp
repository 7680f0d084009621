// The outgoing connection against real TLS listeners on loopback: which host
// and port it dials, that its listener hears exactly one outcome, what
// becomes of the socket when the listener refuses it, and a close from
// another thread racing the connect and the hand-over.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ThreadOwner.h"
#include "common/User.h"
#include "data/Connection.h"
#include "data/ISocketListener.h"
#include "control/tests/ControlTestSupport.h"
#include "device/DeviceSettings.h"

using namespace tov_shared;
using namespace tov_shared::control_test;

namespace {

// Counts what it hears; takes the socket unless told to refuse.
class RecordingListener : public ISocketListener {
public:
    explicit RecordingListener(bool accept) : accept(accept) {}
    std::unique_ptr<HTTPSocket> connected(std::unique_ptr<HTTPSocket> socket) override {
        std::lock_guard<std::mutex> lock(mtx);
        ++connectedCalls;
        wasConnected = socket->isConnected();
        identity = AccountIdentity::ofCallingThread();
        if (!accept) return socket;
        taken = std::move(socket);
        return nullptr;
    }
    void connectFailed() override {
        std::lock_guard<std::mutex> lock(mtx);
        ++failedCalls;
    }
    int outcomes() {
        std::lock_guard<std::mutex> lock(mtx);
        return connectedCalls + failedCalls;
    }
    int failures() {
        std::lock_guard<std::mutex> lock(mtx);
        return failedCalls;
    }
    int connections() {
        std::lock_guard<std::mutex> lock(mtx);
        return connectedCalls;
    }

    const bool accept;
    std::mutex mtx;
    int connectedCalls = 0;
    int failedCalls = 0;
    bool wasConnected = false;
    AccountIdentity identity;  // the thread's when it heard of the socket
    std::unique_ptr<HTTPSocket> taken;
};

class ConnectionTest : public ControlTest {
protected:
    // The connections' threads; joined before the listeners go.
    ThreadOwner threads;
    // Starts a connection and waits until its thread is done with it.
    void runToEnd(const std::shared_ptr<RecordingListener>& listener, const SessionParams& params,
                  bool control) {
        std::weak_ptr<Connection> connection =
            Connection::create(listener, params, control, nullptr, threads);
        ASSERT_TRUE(waitUntil([&] { return connection.expired(); }))
            << "the connection outlived its thread";
    }
};

TEST_F(ConnectionTest, ConnectsToTheHostAndPortItsFlagSelects) {
    ControlPeer peer(*certs);
    const int dead = closedPort();
    struct Case {
        bool control;
        int controlPort;
        int dataPort;
    } const cases[] = {
        {true, peer.port(), dead},
        {false, dead, peer.port()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control ? "control" : "data");
        auto listener = std::make_shared<RecordingListener>(true);
        runToEnd(listener, packageTo(c.controlPort, c.dataPort), c.control);
        EXPECT_EQ(listener->connections(), 1);
        EXPECT_EQ(listener->failures(), 0);
        EXPECT_TRUE(listener->wasConnected);
        ASSERT_TRUE(listener->taken);
        // The listener's socket is left alone by the finished connection.
        EXPECT_TRUE(listener->taken->isConnected());
        listener->taken->close(false);
    }
    EXPECT_TRUE(peer.waitCount("ACCEPTED", 2)) << peer.log();
    EXPECT_TRUE(peer.waitCount("CLOSED", 2)) << peer.log();
    const std::string text = log->text();
    EXPECT_EQ(occurrences(text, "Connection monitor created: "), 2u) << text;
    EXPECT_EQ(occurrences(text, "Connection monitor destroyed: "), 2u) << text;
}

// Frames are small writes around the content: each leaves when written,
// not after the peer's delayed acknowledgement of the one before.
TEST_F(ConnectionTest, ControlAndDataSocketsSendEachWriteAtOnce) {
    ControlPeer peer(*certs);
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "control" : "data");
        auto listener = std::make_shared<RecordingListener>(true);
        runToEnd(listener, packageTo(peer.port(), peer.port()), control);
        ASSERT_TRUE(listener->taken);
        EXPECT_EQ(testing_support::noDelayOfSocketsTo(peer.port()), std::vector<bool>{true});
        listener->taken->close(false);
    }
}

// The connect itself runs as the process; the listener, which starts the
// transfer on the same thread, hears of the socket as the device's account:
// its uid, primary group and every group the group database gives it.
TEST_F(ConnectionTest, ListenerHearsOfTheSocketAsTheAccount) {
    passwd* const entry = ::getpwnam("vtest_alice");
    if (entry == nullptr) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    ASSERT_GE(::getgrouplist("vtest_alice", entry->pw_gid, groups.data(), &count), 0);
    groups.resize(static_cast<size_t>(count));
    std::sort(groups.begin(), groups.end());
    ASSERT_GT(groups.size(), 1u) << "vtest_alice has no supplementary group";
    User account("vtest_alice", "Alice-Pass-1", "", false);
    ASSERT_TRUE(account.isAuthenticated());
    DeviceSettings settings(&account);
    ControlPeer peer(*certs);
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "control" : "data");
        auto listener = std::make_shared<RecordingListener>(true);
        std::weak_ptr<Connection> connection =
            Connection::create(listener, packageTo(peer.port(), peer.port()), control, &settings, threads);
        ASSERT_TRUE(waitUntil([&] { return connection.expired(); }));
        ASSERT_EQ(listener->connections(), 1);
        EXPECT_EQ(listener->identity.uid, entry->pw_uid);
        EXPECT_EQ(listener->identity.gid, entry->pw_gid);
        std::vector<gid_t> taken = listener->identity.groups;
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, groups);
        ASSERT_TRUE(listener->taken);
        listener->taken->close(false);
    }
}

TEST_F(ConnectionTest, UnreachableOrUnparsableAddressIsOneFailure) {
    struct Case {
        const char* name;
        SessionParams params;
        const char* logged;
    } const cases[] = {
        {"closed port", packageTo(closedPort()), "Connection created using http socket: "},
        // Host texts come from the service; this one makes no valid port.
        {"bad host text", packageTo(443, 1, "svc.test:x"), "Connection failed: svc.test:x:443, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = std::make_shared<RecordingListener>(true);
        runToEnd(listener, c.params, true);
        EXPECT_EQ(listener->failures(), 1);
        EXPECT_EQ(listener->connections(), 0);
        EXPECT_TRUE(socketsFreed());
        EXPECT_NE(log->text().find(c.logged), std::string::npos) << log->text();
    }
}

TEST_F(ConnectionTest, RefusedSocketIsClosedAndNothingMoreIsHeard) {
    ControlPeer peer(*certs);
    auto listener = std::make_shared<RecordingListener>(false);
    runToEnd(listener, packageTo(peer.port()), true);
    EXPECT_EQ(listener->connections(), 1);
    EXPECT_EQ(listener->failures(), 0);
    EXPECT_TRUE(socketsFreed());
    EXPECT_TRUE(peer.waitCount("CLOSED", 1)) << peer.log();
    EXPECT_NE(log->text().find("HTTP session refused by listener: "), std::string::npos)
        << log->text();
}

// close() from another thread while the TLS handshake is pending: the
// connect is aborted, and the connection's thread, which keeps the socket
// until its connect returns, closes it and reports a failure instead of
// handing it over; the peer never completes a handshake.
TEST_F(ConnectionTest, CloseDuringConnectWinsOverTheHandOver) {
    ControlPeer peer(*certs, true);
    auto listener = std::make_shared<RecordingListener>(true);
    std::weak_ptr<Connection> watched;
    {
        std::shared_ptr<Connection> connection =
            Connection::create(listener, packageTo(peer.port()), true, nullptr, threads);
        watched = connection;
        ASSERT_TRUE(log->waitFor("Connection created using http socket: "));
        // The TCP connection made, the handshake held at the gate: a close
        // before the connection existed would leave the peer nothing to fail.
        ASSERT_TRUE(peer.waitCount("CONNECTED", 1)) << peer.log();
        connection->close();
        connection->close();
    }
    peer.openGate();
    ASSERT_TRUE(waitUntil([&] { return watched.expired(); }));
    EXPECT_EQ(listener->failures(), 1);
    EXPECT_EQ(listener->connections(), 0);
    EXPECT_TRUE(socketsFreed());
    EXPECT_TRUE(peer.waitCount("FAILED", 1)) << peer.log();
    EXPECT_EQ(peer.log().find("ACCEPTED"), std::string::npos) << peer.log();
}

TEST_F(ConnectionTest, CloseDuringAConnectThatFailsReportsOnce) {
    SilentListener silent;
    auto listener = std::make_shared<RecordingListener>(true);
    std::shared_ptr<Connection> connection =
        Connection::create(listener, packageTo(silent.port), true, nullptr, threads);
    ASSERT_TRUE(log->waitFor("Connection created using http socket: "));
    connection->close();
    // The reset ends the pending handshake.
    silent.close();
    std::weak_ptr<Connection> watched = connection;
    connection.reset();
    ASSERT_TRUE(waitUntil([&] { return watched.expired(); }));
    EXPECT_EQ(listener->outcomes(), 1);
    EXPECT_EQ(listener->failures(), 1);
    EXPECT_TRUE(socketsFreed());
}

// A close that comes before the connection's thread has made its socket
// (a device going at once after a WAKE) ends the attempt too: no connect
// runs on to its own bound against a peer that never answers.
TEST_F(ConnectionTest, CloseBeforeTheSocketExistsEndsTheAttemptAtOnce) {
    if (::getpwnam("vtest_alice") == nullptr) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    // The thread takes the account's identity before it makes its socket:
    // the close lands in between.
    User account("vtest_alice", "Alice-Pass-1", "", false);
    ASSERT_TRUE(account.isAuthenticated());
    DeviceSettings settings(&account);
    SilentListener silent;
    std::vector<std::shared_ptr<RecordingListener>> listeners;
    std::vector<std::weak_ptr<Connection>> watched;
    for (int i = 0; i < 5; ++i) {
        listeners.push_back(std::make_shared<RecordingListener>(true));
        std::shared_ptr<Connection> connection =
            Connection::create(listeners.back(), packageTo(silent.port), false, &settings, threads);
        ASSERT_NE(connection, nullptr);
        connection->close();
        watched.push_back(connection);
    }
    // Far below the connect's own 30 s; the listener stays silent throughout.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& w : watched)
                if (!w.expired()) return false;
            return true;
        },
        std::chrono::seconds(10)));
    for (const auto& listener : listeners) {
        EXPECT_EQ(listener->outcomes(), 1);
        EXPECT_EQ(listener->failures(), 1);
    }
    silent.close();
    threads.joinAll();
    EXPECT_TRUE(socketsFreed());
}

// The device shuts down while its connection still connects: its settings
// and account go at once. The connection works with its own copy of the
// account, so its thread touches nothing freed (AddressSanitizer watches).
TEST_F(ConnectionTest, AccountAndSettingsFreedWhileConnectingAreNotTouched) {
    if (::getpwnam("vtest_alice") == nullptr) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    SilentListener silent;
    auto listener = std::make_shared<RecordingListener>(true);
    std::weak_ptr<Connection> watched;
    {
        auto account = std::make_unique<User>("vtest_alice", "Alice-Pass-1", "", false);
        ASSERT_TRUE(account->isAuthenticated());
        auto settings = std::make_unique<DeviceSettings>(account.get());
        std::shared_ptr<Connection> connection =
            Connection::create(listener, packageTo(silent.port), true, settings.get(), threads);
        watched = connection;
        ASSERT_TRUE(log->waitFor("Connection created using http socket: "));
        settings.reset();
        account.reset();
        connection->close();
    }
    silent.close();
    ASSERT_TRUE(waitUntil([&] { return watched.expired(); }));
    EXPECT_EQ(listener->outcomes(), 1);
    EXPECT_EQ(listener->failures(), 1);
    EXPECT_TRUE(socketsFreed());
}

}  // namespace
