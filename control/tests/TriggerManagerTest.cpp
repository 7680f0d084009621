// The trigger manager with a real mailbox, a real session manager and TLS
// listeners on loopback: packages become handlers, connected sockets become
// sessions with their time-outs lifted, failures and refusals are logged and
// leave no socket behind, and shutdown frees handlers whose connections are
// still connecting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "device/DeviceSettings.h"
#include "control/TriggerHandler.h"
#include "control/TriggerManager.h"
#include "control/tests/ControlTestSupport.h"
#include "session/SessionManager.h"
#include "trigger/PersistentTrigger.h"

using namespace tov_shared;
using namespace tov_shared::control_test;

namespace {

class TriggerManagerTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        settings = std::make_unique<DeviceSettings>(nullptr);
        sessions = std::make_unique<SessionManager>(settings.get());
        mailbox = std::make_unique<PersistentTrigger>();
        manager = std::make_unique<TriggerManager>(sessions.get(), mailbox.get(), settings.get());
    }
    void TearDown() override {
        manager.reset();
        sessions.reset();
        mailbox.reset();
        settings.reset();
        EXPECT_TRUE(socketsFreed());
        ControlTest::TearDown();
    }

    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<SessionManager> sessions;
    std::unique_ptr<PersistentTrigger> mailbox;
    std::unique_ptr<TriggerManager> manager;
};

TEST_F(TriggerManagerTest, ConnectedHandlerBecomesASessionWithoutSocketTimeouts) {
    ControlPeer peer(*certs);
    manager->start();
    mailbox->release(packageTo(peer.port()));
    ASSERT_TRUE(waitUntil([&] { return sessions->getSessionCount() == 1; })) << log->text();
    EXPECT_EQ(manager->getActiveCount(), 0u);
    EXPECT_TRUE(peer.waitCount("ACCEPTED", 1));

    long receiveMs = -1, sendMs = -1;
    ASSERT_TRUE(socketTimeoutsToPeer(peer.port(), receiveMs, sendMs));
    EXPECT_EQ(receiveMs, 0);
    EXPECT_EQ(sendMs, 0);

    const std::string text = log->text();
    EXPECT_NE(text.find("Trigger handler responding to event: control host=127.0.0.1"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Control connection established: "), std::string::npos) << text;
    EXPECT_NE(text.find(", success=1"), std::string::npos) << text;
    EXPECT_NE(text.find("Disabled socket control timeout"), std::string::npos) << text;
    EXPECT_NE(text.find("Creating new session: control host=127.0.0.1"), std::string::npos) << text;
    EXPECT_TRUE(log->waitFor(" destroyed"));  // the handler, once its thread let go

    // The held connection stays open until the session manager closes.
    EXPECT_EQ(peer.count("CLOSED"), 0u);
    manager->stop();
    sessions->close();
    EXPECT_TRUE(peer.waitCount("CLOSED", 1)) << peer.log();
}

TEST_F(TriggerManagerTest, UnreachableControlHostCompletesOnceWithSuccessZero) {
    manager->start();
    mailbox->release(packageTo(closedPort()));
    ASSERT_TRUE(log->waitFor("Trigger handler complete: "));
    ASSERT_TRUE(waitUntil([&] { return manager->getActiveCount() == 0; }));
    ASSERT_TRUE(log->waitFor("TriggerHandler "));
    manager->stop();
    const std::string text = log->text();
    EXPECT_EQ(occurrences(text, "Trigger handler complete: "), 1u) << text;
    EXPECT_EQ(occurrences(text, ", success=0"), 1u) << text;
    EXPECT_EQ(text.find("not part of active list"), std::string::npos) << text;
    EXPECT_EQ(sessions->getSessionCount(), 0u);
}

TEST_F(TriggerManagerTest, TwoPackagesInQuickSuccessionAreTwoHandlersAtOnce) {
    ControlPeer peer(*certs, true);
    manager->start();
    mailbox->release(packageTo(peer.port()));
    ASSERT_TRUE(waitUntil([&] { return manager->getActiveCount() == 1; }));
    mailbox->release(packageTo(peer.port()));
    ASSERT_TRUE(waitUntil([&] { return manager->getActiveCount() == 2; }));
    peer.openGate();
    ASSERT_TRUE(waitUntil([&] { return sessions->getSessionCount() == 2; })) << log->text();
    EXPECT_EQ(manager->getActiveCount(), 0u);
    EXPECT_EQ(occurrences(log->text(), ", success=1"), 2u) << log->text();
    EXPECT_TRUE(peer.waitCount("ACCEPTED", 2));
}

TEST_F(TriggerManagerTest, StopWhileWaitingOnAnEmptyMailboxEndsTheLoop) {
    manager->start();
    ASSERT_TRUE(log->waitFor("Trigger manager starting up"));
    manager->stop();
    EXPECT_EQ(manager->getActiveCount(), 0u);
    const std::string text = log->text();
    EXPECT_NE(text.find("Trigger shutting active trigger handlers: size=0"), std::string::npos) << text;
    EXPECT_NE(text.find("Trigger manager shut down"), std::string::npos) << text;
    // Closed for good: a later package starts nothing.
    mailbox->release(packageTo(closedPort()));
    manager->stop();
    EXPECT_EQ(log->text().find("Trigger handler responding"), std::string::npos);
}

// Shut down while the TLS handshake hangs: the handler leaves the list, the
// connect in progress is aborted and stop returns only once the connection
// thread has ended, without reporting, its socket freed (the device's
// account it works as may go right after; the sanitizer build checks that
// nothing freed is touched).
TEST_F(TriggerManagerTest, ShutdownWhileConnectingFreesEverything) {
    SilentListener silent;
    manager->start();
    mailbox->release(packageTo(silent.port));
    ASSERT_TRUE(waitUntil([&] { return manager->getActiveCount() == 1; }));
    ASSERT_TRUE(log->waitFor("Connection created using http socket: "));
    manager->stop();
    // Already gone, not only on its way (the log lines may still be queued).
    EXPECT_EQ(HTTPSocket::getActiveCount(), baseSockets);
    EXPECT_EQ(manager->getActiveCount(), 0u);
    manager.reset();
    EXPECT_NE(log->text().find("Shutting down trigger handler: "), std::string::npos);

    silent.close();
    EXPECT_TRUE(socketsFreed());
    EXPECT_TRUE(log->waitFor("Connection monitor destroyed: "));
    EXPECT_TRUE(log->waitFor("TriggerHandler "));
    const std::string text = log->text();
    EXPECT_EQ(text.find("Trigger handler complete: "), std::string::npos) << text;
    EXPECT_EQ(text.find("not part of active list"), std::string::npos) << text;
}

// Shutdown lands at varying points of a connection that completes: before,
// during or after its report. Whatever the order, the socket ends either in
// the session manager or closed, and the manager's memory is not touched
// after it is gone (sanitizer build).
TEST_F(TriggerManagerTest, ShutdownRacingACompletionLosesNoSocket) {
    ControlPeer peer(*certs);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        PersistentTrigger box;
        auto racing = std::make_unique<TriggerManager>(sessions.get(), &box, settings.get());
        racing->start();
        box.release(packageTo(peer.port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 * 3));
        racing->stop();
        racing.reset();
        EXPECT_TRUE(waitUntil([&] {
            return HTTPSocket::getActiveCount() ==
                   baseSockets + static_cast<int32_t>(sessions->getSessionCount());
        })) << HTTPSocket::getActiveCount() << " sockets, " << sessions->getSessionCount()
            << " sessions";
        // Threads of this round are gone before the next one starts.
        EXPECT_TRUE(waitUntil([&] {
            return occurrences(log->text(), "Connection monitor destroyed: ") ==
                   occurrences(log->text(), "Connection monitor created: ");
        }));
    }
    sessions->close();
}

TEST_F(TriggerManagerTest, SocketRefusedByAClosedSessionManagerIsClosed) {
    ControlPeer peer(*certs);
    sessions->close();
    manager->start();
    mailbox->release(packageTo(peer.port()));
    ASSERT_TRUE(log->waitFor("Error creating session")) << log->text();
    EXPECT_NE(log->text().find("Error creating sessionSession manager closed. New session blocked."),
              std::string::npos) << log->text();
    EXPECT_TRUE(peer.waitCount("CLOSED", 1)) << peer.log();
    EXPECT_TRUE(socketsFreed());
    EXPECT_EQ(sessions->getSessionCount(), 0u);
}

TEST_F(TriggerManagerTest, CompletionOfAnUnlistedHandlerClosesItsSocket) {
    ControlPeer peer(*certs);
    auto socket = std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(peer.port())), nullptr);
    ASSERT_TRUE(socket->connect());
    ASSERT_TRUE(peer.waitCount("ACCEPTED", 1));
    manager->handlerComplete(nullptr, std::move(socket), packageTo(peer.port()), true);
    EXPECT_NE(log->text().find("Trigger complete but not part of active list"), std::string::npos);
    EXPECT_TRUE(peer.waitCount("CLOSED", 1)) << peer.log();
    EXPECT_TRUE(socketsFreed());
    EXPECT_EQ(sessions->getSessionCount(), 0u);
}

// A mailbox whose abort holds its caller until the test opens the gate.
class GatedTrigger : public ITrigger {
public:
    SessionParams wait() override { return mailbox.wait(); }
    void abort() override {
        std::unique_lock<std::mutex> lock(mtx);
        ++entered;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return opened; });
        lock.unlock();
        mailbox.abort();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mtx);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return entered > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mtx);
        opened = true;
        changed.notify_all();
    }
    int aborts() {
        std::lock_guard<std::mutex> lock(mtx);
        return entered;
    }

private:
    PersistentTrigger mailbox;
    std::mutex mtx;
    std::condition_variable changed;
    int entered = 0;
    bool opened = false;
};

// The first shutdown is held inside the mailbox's abort: a second one from
// another thread returns only once the first is through.
TEST_F(TriggerManagerTest, ASecondShutdownWaitsForTheFirst) {
    GatedTrigger gated;
    TriggerManager held(sessions.get(), &gated, settings.get());
    std::thread first([&] { held.shutdown(); });
    ASSERT_TRUE(gated.waitEntered());
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        held.shutdown();
        secondReturned = true;
    });
    // Time enough to return early; a correct second call cannot.
    EXPECT_FALSE(waitUntil([&] { return secondReturned.load(); }, std::chrono::milliseconds(300)));
    gated.open();
    first.join();
    second.join();
    EXPECT_TRUE(secondReturned.load());
    EXPECT_EQ(gated.aborts(), 1);
}

}  // namespace
