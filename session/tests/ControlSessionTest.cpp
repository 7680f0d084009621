// Control sessions against the service double's control listener
// (tests/peer/control_sessions.py), in a network namespace of their own with
// a veth pair: the opening line and the answer, NOOP, the browsing commands
// under the account's identity, the commands without a handler yet, the
// read-only refusal, the reads that end a session without a reply, the idle
// time-out, and commands refused without the account's identity.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/ThreadCount.h"
#include "config/DataHandler.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"
#include "session/SessionManager.h"
#include "session/tests/ControlWorld.h"
#include "shared/resource/FileResourceHandler.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
using namespace tov_shared::session_test;
using testing_support::countOf;

namespace {

TEST(ControlSession, SendsItsParametersReadsTheAnswerAndAnswersNoop) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        testing_support::LogCapture& log = testing_support::LogCapture::instance();
        log.mark();
        World world;
        ASSERT_TRUE(world.account->isAuthenticated());
        ASSERT_TRUE(world.script(R"({"line": "{\"ok\": true}"}, )" + command(7, "NOOP") +
                                 R"(, {"reply": 20}, )" + command(8, "NOOP") + R"(, {"reply": 20})"));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", 2)) << world.peer.controlLog();

        const std::string opening = world.records("opening").at(0);
        for (const char* member : {R"("controlHost":"127.0.0.1")", R"("dataPort":9)",
                                   R"("deviceName":"Session device")", R"("avSendActive":false)",
                                   R"("avReceiveActive":false)", "DEV-SESSION"})
            EXPECT_NE(opening.find(member), std::string::npos) << member << " in " << opening;
        // The time-outs stay the agent's own.
        EXPECT_EQ(opening.find("TimeOut"), std::string::npos) << opening;

        const std::vector<std::string> replies = world.records("reply");
        EXPECT_NE(replies[0].find(R"("json": "{"responseID":7,"rsp":"OK"}"})"),
                  std::string::npos) << replies[0];
        EXPECT_NE(replies[1].find(R"("responseID":8,"rsp":"OK"}")"), std::string::npos)
            << replies[1];
        EXPECT_EQ(world.manager.getSessionCount(), 1u);
        // A direct reply logs the two printer forms once each.
        EXPECT_TRUE(log.waitFor("Command: request ID=8, cmd=NOOP, Response: response ID=8, rsp=OK")) << log.text();
        EXPECT_NE(log.text().find("Command: request ID=7, cmd=NOOP, Response: response ID=7, rsp=OK"),
                  std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("Command: Command: "), std::string::npos) << log.text();

        world.manager.close();
        EXPECT_EQ(world.manager.getSessionCount(), 0u);
        EXPECT_TRUE(world.waitFor("closed")) << world.peer.controlLog();
    });
}

TEST(ControlSession, BrowsingCommandsAnswerUnderTheAccountsIdentity) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        TempDir content;
        ASSERT_EQ(0, ::chmod(content.path.c_str(), 0755));
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) testing_support::writeText(content / name, "abc", 0644);
        testing_support::writeText(content / "alices.txt", "x", 0644);
        const struct passwd* alice = ::getpwnam("vtest_alice");
        ASSERT_EQ(0, ::chown((content / "alices.txt").c_str(), alice->pw_uid, alice->pw_gid));
        testing_support::LogCapture& log = testing_support::LogCapture::instance();
        log.mark();
        World world(true, content.path);
        ASSERT_TRUE(world.script(
            R"({"line": "ok"}, )" +
            command(1, "GET_CHILDREN", R"("childrenParams": {"path": "/", "pageToken": 0, "pagination": {"count": 2}})") +
            R"(, {"reply": 20}, )" + command(2, "GET_INFO", R"("infoParams": {"paths": ["/gone.txt", "/a.txt"]})") +
            R"(, {"reply": 20}, )" + command(3, "GET_INFO", R"("infoParams": {"paths": ["/a.txt"]})") +
            R"(, {"reply": 20}, )" + command(4, "GET_INFO", R"("infoParams": {"paths": []})") +
            R"(, {"reply": 20}, )" + command(5, "GET_REVISION_LIST", R"("revisionListParams": {"path": "/a.txt"})") +
            R"(, {"reply": 20}, )" + command(6, "GET_SHARE_INFO") + R"(, {"reply": 20}, )" +
            command(7, "GET_CHILDREN", R"("childrenParams": {"path": "/missing"})") + R"(, {"reply": 20}, )" +
            command(8, "GET_INFO", R"("infoParams": {"paths": ["/alices.txt"]})") + R"(, {"reply": 20})"));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", 8)) << world.peer.controlLog();
        const std::vector<std::string> replies = world.records("reply");
        const std::vector<std::vector<std::string>> expected = {
            {R"("responseID":1,"rsp":"OK")", "getChildrenResult", R"("pageToken":2)"},
            {R"("responseID":2,"rsp":"OK")", "/gone.txt", "File does not exist", "ERROR_TYPE_FILE_NOT_FOUND"},
            {R"("responseID":3,"rsp":"OK")", "/a.txt", R"("size":3)"},
            {R"("responseID":4,"rsp":"EXCEPTION")", "No path given to describe"},
            {R"("responseID":5,"rsp":"OK")", "getRevisionListResult", "HEAD"},
            {R"("responseID":6,"rsp":"OK")", "getShareInfoResult"},
            {R"("responseID":7,"rsp":"EXCEPTION")", "Folder missing does not exist", "ERROR_TYPE_TRAVERSABLE_NOT_FOUND"},
            // Her own file she may write, but not remove from root's folder.
            {R"("responseID":8,"rsp":"OK")", R"("writable":true,"deleteable":false,"renamable":false)"}};
        for (size_t i = 0; i < expected.size(); ++i)
            for (const std::string& part : expected[i])
                EXPECT_NE(replies.at(i).find(part), std::string::npos) << part << " in " << replies[i];
        EXPECT_EQ(replies[1].find("/a.txt"), std::string::npos) << replies[1];
        // Rights are the account's, not the process's.
        EXPECT_NE(replies[2].find(R"("writable":false,"deleteable":false,"renamable":false)"), std::string::npos)
            << replies[2];
        EXPECT_TRUE(log.waitFor("Command: request ID=6, cmd=GET_SHARE_INFO, Response: response ID=6, rsp=OK"))
            << log.text();
        EXPECT_EQ(log.text().find("Command: Command: request ID=6,"), std::string::npos) << log.text();
    });
}

TEST(ControlSession, AFailingCommandIsAnsweredAndTheSessionGoesOn) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        World world;
        // Polling a request nobody made fails inside its handler.
        ASSERT_TRUE(world.script(R"({"line": "ok"}, {"command": {"requestID": 3, "cmd": "MONITOR_UPDATE", )"
                                 R"("monitorUpdateParams": {"requestID": 987654}}}, {"reply": 20}, )" +
                                 command(4, "NOOP") + R"(, {"reply": 20})"));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", 2)) << world.peer.controlLog();
        const std::vector<std::string> replies = world.records("reply");
        for (const char* part : {R"(responseID":3)", R"(rsp":"EXCEPTION)", "Monitored request ID not found"})
            EXPECT_NE(replies[0].find(part), std::string::npos) << part << " in " << replies[0];
        EXPECT_NE(replies[1].find(R"(responseID":4,"rsp":"OK)"), std::string::npos) << replies[1];
    });
}

TEST(ControlSession, ReadOnlySettingRefusesEditingCodesOnly) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        DataHandler::getSettings()->setAllowEdit(false);
        World world;
        const std::vector<std::string> editing = {"ADD_RESOURCE",    "ADD_DIRECTORY", "UPDATE_RESOURCE_META",
                                                  "DELETE_RESOURCE", "COPY_RESOURCE", "MOVE_RESOURCE"};
        std::string steps = R"({"line": "ok"})";
        int64_t id = 10;
        for (const std::string& name : editing) steps += ", " + command(id++, name) + R"(, {"reply": 20})";
        steps += ", " + command(id, "GET_INFO") + R"(, {"reply": 20})";
        ASSERT_TRUE(world.script(steps));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", editing.size() + 1)) << world.peer.controlLog();
        const std::vector<std::string> replies = world.records("reply");
        for (size_t i = 0; i < editing.size(); ++i) {
            EXPECT_NE(replies[i].find(R"(rsp":"EXCEPTION)"), std::string::npos) << editing[i];
            EXPECT_NE(replies[i].find("Invalid command for read-only environment"), std::string::npos)
                << editing[i] << ": " << replies[i];
        }
        // Reading commands are not refused: this one answers its own error.
        EXPECT_NE(replies.back().find("No path given to describe"), std::string::npos) << replies.back();
        DataHandler::getSettings()->setAllowEdit(true);
    });
}

TEST(ControlSession, UnreadableCommandsEndTheSessionWithoutAReply) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        World world;
        // An unknown command name, then a frame announcing more than 8192 bytes.
        const std::vector<std::string> scripts = {
            R"({"line": "ok"}, )" + command(1, "NO_SUCH_COMMAND") + R"(, {"reply": 20})",
            R"({"line": "ok"}, {"header": [9000, 9000]}, {"reply": 20})",
            R"({"line": "ok"}, {"header": [100, 9000]}, {"reply": 20})"};
        size_t connections = 0;
        for (const std::string& steps : scripts) {
            ASSERT_TRUE(world.script(steps));
            ASSERT_TRUE(world.open());
            ++connections;
            ASSERT_TRUE(world.waitFor("closed", connections)) << steps << "\n" << world.peer.controlLog();
            EXPECT_TRUE(waitUntil([&] { return world.manager.getSessionCount() == 0; }, WAIT));
        }
        EXPECT_TRUE(world.records("reply").empty()) << world.peer.controlLog();
        EXPECT_TRUE(world.records("timeout").empty()) << world.peer.controlLog();
    });
}

TEST(ControlSession, IdleSessionEndsAfterItsControlTimeOut) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        World world;
        ASSERT_TRUE(world.script(R"({"line": "ok"})"));
        ASSERT_TRUE(world.open(500));
        ASSERT_TRUE(world.waitFor("closed")) << world.peer.controlLog();
        const std::string closed = world.records("closed").at(0);
        // Ended by the watchdog, not by the double's own 120-second hold.
        EXPECT_EQ(closed.find("\"held\""), std::string::npos) << closed;
        // On a slow machine the watchdog may end the session before its
        // opening line or the answer: still an end within the time-out.
        const size_t at = closed.find("\"seconds\": ");
        ASSERT_NE(at, std::string::npos) << closed;
        EXPECT_LT(std::strtod(closed.c_str() + at + 11, nullptr), 20.0) << closed;
        EXPECT_TRUE(waitUntil([&] { return world.manager.getSessionCount() == 0; }, WAIT));
    });
}

TEST(ControlSession, CommandsWithoutTheAccountsIdentityGetAnErrorReply) {
    inVethNamespace([] {
        World world(false);
        ASSERT_TRUE(world.script(R"({"line": "ok"}, )" + command(5, "NOOP") + R"(, {"reply": 20})"));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply")) << world.peer.controlLog();
        const std::string reply = world.records("reply").at(0);
        EXPECT_NE(reply.find(R"(responseID":5,"rsp":"EXCEPTION)"), std::string::npos) << reply;
        EXPECT_NE(reply.find("No account for the session"), std::string::npos) << reply;
    });
}

}  // namespace

// The peer resets the connection during the opening exchange while the
// manager's close is aborting the session, held between taking the handler
// and aborting it: the handler's thread must not end (and free the handler)
// before that abort has reached it.
TEST(ControlSession, APeerDroppingTheOpeningWhileTheManagerClosesFreesNothingInUse) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        inVethNamespace([] {
            World world;
            testing_support::LogCapture& log = testing_support::LogCapture::instance();
            log.mark();
            ASSERT_TRUE(world.script(R"({"pause": 1.0}, {"reset": true})"));
            auto socket =
                std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(world.peer.port("control"))), nullptr);
            ASSERT_TRUE(socket->connect());
            const SessionParams params("127.0.0.1", world.peer.port("control"), "127.0.0.1", 9,
                                       DeviceID("DEV-SESSION"), "Session device", 30000, 30000);
            const std::shared_ptr<Session> session = world.manager.createSession(std::move(socket), params);
            ASSERT_TRUE(world.waitFor("opening")) << world.peer.controlLog();
            const char* const exiting = "Control handler exiting and destroyed";
            session->setAbortSeam([&log, exiting] {
                log.waitFor("Control session opening failed");
                waitUntil([&] { return log.text().find(exiting) != std::string::npos; }, std::chrono::seconds(2));
            });
            world.manager.close();
            EXPECT_TRUE(log.waitFor(exiting));
            const std::string text = log.text();
            const size_t aborting = text.find("Control handler aborting with http connection: ");
            ASSERT_NE(aborting, std::string::npos) << text;
            EXPECT_LT(aborting, text.find(exiting)) << text;
            EXPECT_EQ(countOf(text, "Session aborting: "), 1u);
            EXPECT_TRUE(session->isAborted());
            EXPECT_EQ(world.manager.getSessionCount(), 0u);
        });
    }
}

namespace {

// The most bytes any connection to port holds unsent or unacknowledged, from
// the test namespace's /proc/net/tcp.
size_t sendQueueTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t most = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = remote.find(':');
        if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
        most = std::max<size_t>(most, std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
    return most;
}

}  // namespace

// A service that sends commands and then stops reading while large replies
// are written to it: the session still ends by its control time-out, and the
// manager's close, before or after that time-out, returns at once with every
// thread of the session joined.
TEST(ControlSession, APeerThatStopsReadingHoldsNeitherTheSessionNorTheClose) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    struct Case {
        const char* name;
        int32_t controlTimeOut;
        int peerPause;           // seconds the peer holds the connection without reading
        bool closeWhileWriting;  // else once the time-out ended the session
    };
    // Time-outs long enough for a sanitized build on a loaded machine to
    // write its first replies; the peer outlasts the wait for a full
    // connection.
    const Case cases[] = {{"ended by its time-out", 15000, 60, false}, {"closed while writing", 120000, 150, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inVethNamespace([&c] {
            TempDir content;
            ASSERT_EQ(0, ::chmod(content.path.c_str(), 0755));
            // Names that do not compress: a few replies are more than the
            // socket buffers of both sides hold.
            const char* const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
            std::mt19937 random(7);
            for (int i = 0; i < 3000; ++i) {
                std::string name = std::to_string(i) + "-";
                while (name.size() < 200) name += letters[random() % 64];
                testing_support::writeText(content / name, "", 0644);
            }
            World world(true, content.path);
            std::string steps = R"({"line": "ok"})";
            const int replies = 16;
            for (int id = 1; id <= replies; ++id)
                steps += ", " + command(id, "GET_CHILDREN",
                                        R"("childrenParams": {"path": "/", "pageToken": 0, "pagination": {"count": 3000}})");
            steps += R"(, {"pause": )" + std::to_string(c.peerPause) + "}";
            ASSERT_TRUE(world.script(steps));
            testing_support::LogCapture& log = testing_support::LogCapture::instance();
            log.mark();
            const size_t threads = testing_support::threadCount();
            ASSERT_TRUE(world.open(c.controlTimeOut));
            ASSERT_TRUE(waitUntil([&] { return log.text().find("Sending JSON: ") != std::string::npos; },
                                  std::chrono::seconds(60)))
                << log.text();

            size_t begunAtClose = 0;
            if (c.closeWhileWriting) {
                // Closed once a reply's write waits for the peer: a reply is
                // past its compression (so in its write) and not completed,
                // while the connection's queue stays the same. A queue that
                // stays the same while the next reply is still being built
                // is not full, and its write could still succeed.
                size_t last = 0;
                int unchanged = 0;
                ASSERT_TRUE(waitUntil(
                    [&] {
                        const size_t queued = sendQueueTo(world.peer.port("control"));
                        const std::string text = log.text();
                        const bool inWrite = countOf(text, "Compressed output data from ") >
                                             countOf(text, "Request completed in ");
                        unchanged = inWrite && queued == last ? unchanged + 1 : 0;
                        last = queued;
                        return queued > 0 && unchanged >= 100;
                    },
                    std::chrono::seconds(100)));
                begunAtClose = countOf(log.text(), "Sending JSON: ");
            }
            const auto begun = std::chrono::steady_clock::now();
            if (!c.closeWhileWriting) {
                EXPECT_TRUE(waitUntil([&] { return world.manager.getSessionCount() == 0; }, std::chrono::seconds(60)));
            }
            world.manager.close();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
            EXPECT_LT(seconds, c.closeWhileWriting ? 10.0 : 60.0);
            EXPECT_EQ(world.manager.getSessionCount(), 0u);
            EXPECT_TRUE(testing_support::threadsBackTo(threads));
            const std::string text = log.text();
            if (c.closeWhileWriting) {
                // The close came while a write waited on the full connection
                // (the wait above); that write may then end either way, its
                // bytes taken or refused, and no reply is begun after it.
                EXPECT_EQ(countOf(text, "Sending JSON: "), begunAtClose)
                    << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
            } else {
                // The replies did fill the connection: the time-out cut a
                // reply, in its write or at its write on the closed socket.
                EXPECT_TRUE(text.find("Socket write failed: ") != std::string::npos ||
                            text.find("Write attempted on unconnected socket") != std::string::npos ||
                            text.find("Attempt to send on closed socket ignored: ") != std::string::npos)
                    << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
            }
            EXPECT_LT(countOf(text, "Sending JSON: "), static_cast<size_t>(replies));
        });
    }
}
