// DELETE_RESOURCE, COPY_RESOURCE and MOVE_RESOURCE answered at once and
// finished in the background, polled with MONITOR_UPDATE to completion
// through the service double's control listener as vtest_alice; the data
// transfer records DATA_MONITOR_UPDATE reads; and the runner that stops the
// background work with the device.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "session/BackgroundRunner.h"
#include "session/Session.h"
#include "session/commands/CommandParser.h"
#include "session/tests/ControlWorld.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/lightAPI/DataSpoolerErrorMap.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using session_test::command;
using session_test::World;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;

// MONITOR_UPDATE of request rid, sent again until the reply holds until.
std::string poll(int64_t id, int64_t rid, const std::string& until) {
    // id is the poll's own request ID and rid the job it asks about, so the two kinds of reply can
    // be told apart: poll(101, 1, DONE) watches request 1 and is answered under 101.
    return R"({"poll": {"requestID": )" + std::to_string(id) +
           R"(, "cmd": "MONITOR_UPDATE", "monitorUpdateParams": {"requestID": )" + std::to_string(rid) +
           R"(}}, "until": ")" + until + R"(", "seconds": 30, "count": 600})";
}
// The raw string keeps the backslashes on purpose. The text is pasted into a JSON string of the
// script, and after decoding it reads "complete":true, as in the reply.
const char* const DONE = R"(\"complete\":true)";
// A failed job answers its poll with an exception reply, so a poll that expects failure needs this
// stop text and not DONE.
const char* const FAILED = R"(\"rsp\":\"EXCEPTION\")";

// The name picks the parameter block as well as the command. The values are pasted in unescaped,
// so paths and method must hold no quotes or backslashes.
std::string copyCommand(int64_t id, const char* name, const std::string& src, const std::string& dst,
                        const std::string& method) {
    const std::string block = std::string(name) == "MOVE_RESOURCE" ? "moveResourceParams" : "copyResourceParams";
    return command(id, name,
                   "\"" + block + R"(": {"pathSrc": ")" + src + R"(", "pathDst": ")" + dst + R"(", "method": ")" +
                       method + "\"}");
}

// The last reply with that response id.
std::string replyTo(const std::vector<std::string>& replies, int64_t id) {
    // The closing comma keeps a short ID from matching a longer one: the key for 1 is found in a
    // reply to 1 but not in one to 10 or 101.
    const std::string key = "\"responseID\":" + std::to_string(id) + ",";
    // Searched from the newest back, because a poll leaves several replies under one ID and the
    // last of them shows the final state.
    for (auto it = replies.rbegin(); it != replies.rend(); ++it)
        if (it->find(key) != std::string::npos) return *it;
    // Empty stands for no reply yet. The wait for the last command relies on it, and in the table
    // check an empty reply fails for each expected part.
    return "";
}

// The iterator does not yield the root itself, so that is changed first. lchown changes a link and
// not its target. A failed ASSERT here leaves this helper, not the calling test.
void chownTree(const std::string& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(0, ::chown(root.c_str(), uid, gid));
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
        ASSERT_EQ(0, ::lchown(it->path().c_str(), uid, gid));
}

TEST(BackgroundCommands, CopyMoveDeleteArePolledToTheirEndThroughTheDouble) {
    if (!session_test::fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    session_test::inVethNamespace([] {
        TempDir content;
        TempDir store;
        // mkdir makes one level at a time, so each parent stands before its children in the list.
        for (const char* folder : {"in", "in/sub", "out", "tree", "tree/a", "big", "big/b"})
            ASSERT_EQ(0, ::mkdir((content / folder).c_str(), 0755));
        writeText(content / "in/x.txt", "x");
        // Occupies the target name of job 3, whose method "Fail" must then refuse to copy. The
        // different content shows later that the file was not overwritten.
        writeText(content / "out/x.txt", "already");
        writeText(content / "tree/doc.txt", "v2");
        writeText(content / "tree/a/leaf.txt", "leaf");
        for (int i = 0; i < 50; ++i) writeText(content / "big/b/f" + std::to_string(i), "0123456789");
        const struct passwd* alice = ::getpwnam("vtest_alice");
        ASSERT_EQ(0, ::chmod(content.path.c_str(), 0755));
        // Done after the last content file is written, so the whole tree belongs to the account; a
        // file added below this line would keep the test process's owner.
        chownTree(content.path, alice->pw_uid, alice->pw_gid);

        // The document gets a kept revision before it is moved, so the end of the test can check
        // that the revision is found under the new path.
        RevisionManager& revisions = testing_support::revisionsIn(store.path);
        testing_support::keepRevision(revisions, content / "tree/doc.txt", "v2");

        // Request 77 gets a state and an error before the session opens. Request 78 is left
        // without a record, so that command 10 covers the empty answer.
        DataSpoolerErrorMap::getInstance()->collect("DEV-SESSION", 77, DATA_STATE_STREAMING);
        DataSpoolerErrorMap::getInstance()->addError(
            "DEV-SESSION", DataSpoolerError(77, ERROR_TYPE_FILE_IO_ERROR, "The disk went away"));

        World world(true, content.path);
        ASSERT_TRUE(world.account->isAuthenticated());
        // Job n is followed by a reply step and, for jobs 1 to 7, a poll numbered 100 + n.
        // Finishing each job before the next matters: job 2 gets "Copy 2" only because "Copy 1"
        // exists, and job 6 needs /out/tree/a, which job 4 puts there. Jobs 5 and 6 copy a folder
        // into its own subtree and must be refused.
        const std::string steps =
            R"({"line": "ok"}, )" + copyCommand(1, "COPY_RESOURCE", "/in/x.txt", "/in", "newname") +
            R"(, {"reply": 20}, )" + poll(101, 1, DONE) + ", " +
            copyCommand(2, "COPY_RESOURCE", "/in/x.txt", "/in", "newname") + R"(, {"reply": 20}, )" +
            poll(102, 2, DONE) + ", " + copyCommand(3, "COPY_RESOURCE", "/in/x.txt", "/out", "Fail") +
            R"(, {"reply": 20}, )" + poll(103, 3, FAILED) + ", " +
            copyCommand(4, "MOVE_RESOURCE", "/tree", "/out", "Fail") + R"(, {"reply": 20}, )" +
            poll(104, 4, DONE) + ", " + copyCommand(5, "COPY_RESOURCE", "/in", "/in/sub", "newname") +
            R"(, {"reply": 20}, )" + poll(105, 5, FAILED) + ", " +
            copyCommand(6, "COPY_RESOURCE", "/out", "/out/tree/a", "newname") + R"(, {"reply": 20}, )" +
            poll(106, 6, FAILED) + ", " + command(7, "DELETE_RESOURCE", R"("deleteResourceParams": {"path": "/big"})") +
            R"(, {"reply": 20}, )" + poll(107, 7, DONE) + ", " +
            command(8, "MONITOR_UPDATE", R"("monitorUpdateParams": {"requestID": 999})") + R"(, {"reply": 20}, )" +
            command(9, "DATA_MONITOR_UPDATE", R"("dataMonitorUpdateParams": {"requestID": 77})") +
            R"(, {"reply": 20}, )" +
            command(10, "DATA_MONITOR_UPDATE", R"("dataMonitorUpdateParams": {"requestID": 78})") +
            R"(, {"reply": 20})";
        ASSERT_TRUE(world.script(steps));
        ASSERT_TRUE(world.open());
        // Seven is the number of poll steps, 101 to 107. A job added to the script with a poll
        // raises it.
        ASSERT_TRUE(world.waitFor("polled", 7)) << world.peer.controlLog();
        // The last command's reply (polls answer any number of times).
        ASSERT_TRUE(testing_support::waitUntil([&] { return !replyTo(world.records("reply"), 10).empty(); },
                                               session_test::WAIT))
            << world.peer.controlLog();
        // The wait above only counts records; this checks that each poll reached its stop text.
        // The space after the colon belongs to the double's own records, unlike the compact JSON
        // of the replies.
        for (const std::string& polled : world.records("polled"))
            EXPECT_NE(polled.find("\"done\": true"), std::string::npos) << world.peer.controlLog();
        const std::vector<std::string> replies = world.records("reply");

        // Parts are matched as substrings, so field order and extra fields do not matter. IDs
        // below 100 are the immediate replies, where a total of -1 means not counted yet; those
        // above are the last poll replies. Job 4 moves two files, doc.txt and leaf.txt, and two
        // folders, tree and a; job 7 deletes the 50 files of /big/b.
        const struct Expect {
            int64_t id;
            std::vector<std::string> parts;
        } expected[] = {
            {1, {R"("rsp":"OK")", "getCopyResourceResult", R"("complete":false)", R"("totalFileCount":-1)"}},
            {101, {R"("complete":true)", R"("pathResult":"/in/Copy 1 of x.txt")", R"("pathDst":"/in/x.txt")",
                   R"("currentFileCount":1)"}},
            {102, {R"("pathResult":"/in/Copy 2 of x.txt")"}},
            // The error type's own message, not the text that caused it.
            {103, {R"("error":"File already exist")", R"("errorType":"ERROR_TYPE_FILE_ALREADY_EXIST")"}},
            {4, {"getMoveResourceResult", R"("complete":false)"}},
            {104, {R"("complete":true)", R"("pathResult":"/out/tree")", R"("currentFileCount":2)",
                   R"("currentFolderCount":2)"}},
            {105, {R"("errorType":"ERROR_TYPE_GENERAL_FILE_ERROR")"}},
            {106, {R"("errorType":"ERROR_TYPE_GENERAL_FILE_ERROR")"}},
            {7, {"getDeleteResourceResult", R"("complete":false)"}},
            {107, {R"("complete":true)", R"("totalFileCount":50)", R"("currentFileCount":50)"}},
            {8, {R"("rsp":"EXCEPTION")", R"("error":"Monitored request ID not found")"}},
            {9, {R"("rsp":"OK")", "getDataMonitorUpdateResult", "The disk went away", "DATA_STATE_STREAMING",
                 "ERROR_TYPE_FILE_IO_ERROR"}},
            {10, {R"("rsp":"OK")", R"("errors":[])"}},
        };
        for (const Expect& e : expected) {
            const std::string reply = replyTo(replies, e.id);
            for (const std::string& part : e.parts)
                EXPECT_NE(reply.find(part), std::string::npos) << part << " in reply " << e.id << ": " << reply;
        }
        // Finding the fixed message above would not reveal extra text beside it, so the internal
        // cause is looked for separately.
        EXPECT_EQ(replyTo(replies, 103).find("meta copy"), std::string::npos);

        EXPECT_EQ(readAll(content / "in/Copy 1 of x.txt"), "x");
        EXPECT_EQ(readAll(content / "in/Copy 2 of x.txt"), "x");
        EXPECT_EQ(readAll(content / "out/x.txt"), "already");
        // A move must also remove its source, which sets it apart from the copies above.
        EXPECT_FALSE(pathExists(content / "tree"));
        EXPECT_EQ(readAll(content / "out/tree/a/leaf.txt"), "leaf");
        struct stat copied {};
        ASSERT_EQ(0, ::stat((content / "out/tree/a/leaf.txt").c_str(), &copied));
        // The moved file still belongs to the account; background work that left it to the test
        // process's user would fail here.
        EXPECT_EQ(copied.st_uid, alice->pw_uid);
        // Two entries are HEAD and the one revision kept under the old path before the move.
        EXPECT_EQ(revisions.getRevisionList(content / "out/tree/doc.txt").size(), 2u);
        EXPECT_TRUE(pathExists(store / "revisions.ini"));
        // These are the folders that jobs 5 and 6 would have started to create; the refusal has to
        // come before anything is written.
        EXPECT_FALSE(pathExists(content / "out/tree/a/out"));
        EXPECT_FALSE(pathExists(content / "in/sub/in"));
        EXPECT_FALSE(pathExists(content / "big"));
        world.manager.close();
        EXPECT_EQ(world.manager.getBackgroundRunner()->running(), 0u);
    });
}

// Dispatches commands straight into a session without a connection, so the tests read results from
// its table of monitored requests and from disk.
class InProcess : public ::testing::Test {
protected:
    InProcess()
        : resources(dir.path, FileResourceHandler::THUMBNAILS_NONE),
          device(&resources),
          settings(nullptr),
          session(std::make_shared<Session>(SessionParams(), &settings, nullptr, nullptr)) {
        settings.setProductionListener(&device);
    }
    // Background work may still use the members below, so it is stopped before they are destroyed.
    // The pointer is checked because a test may have reset it.
    ~InProcess() override {
        if (session) session->getBackgroundRunner()->stop();
    }

    // The declaration order is the construction order: resources takes the path of dir, device the
    // address of resources, and session that of settings. Reordering them would hand out members
    // not yet built.
    TempDir dir;
    FileResourceHandler resources;
    session_test::ResourceDevice device;
    DeviceSettings settings;
    std::shared_ptr<Session> session;
};

// A runner that no longer starts work stands for a thread that cannot be
// made: the record is failed, not left pending.
TEST_F(InProcess, AThreadThatCannotStartMarksItsRecordFailed) {
    ::mkdir((dir / "in").c_str(), 0755);
    writeText(dir / "in/x.txt", "x");
    // From here launch throws, as the last test of this file shows, and the command has to turn
    // that into a failed record.
    session->getBackgroundRunner()->stop();
    TempDir store;
    testing_support::runForked([&] {
        // The revision manager is one instance for the process. Setting it up inside the fork
        // keeps this store away from the other tests.
        RevisionManager::getInstance()->setRevisionDirectory(store.path);
        RevisionManager::getInstance()->loadIndex();
        dispatchCommand(session.get(),
                        Command::fromJSON(R"({"requestID": 5, "cmd": "COPY_RESOURCE", "copyResourceParams": )"
                                          R"({"pathSrc": "/in/x.txt", "pathDst": "/in", "method": "newname"}})"));
        // Built with just the ID, the record serves as the lookup key, and get fills in the rest.
        GetMonitoredResponse record(5);
        ASSERT_TRUE(session->getMonitoredRequests().get(record));
        // Complete means over, not successful: a client polling a failed job has to see an end as
        // well, and the error fields tell the two apart.
        EXPECT_TRUE(record.isComplete());
        EXPECT_EQ(record.getError(), BackgroundRunner::STOPPED_TEXT);
        EXPECT_EQ(record.getErrorType().getName(), "ERROR_TYPE_GENERAL_FILE_ERROR");
        EXPECT_FALSE(pathExists(dir / "in/Copy 1 of x.txt"));
    });
}

// The background copy shares the session: a session let go while the copy
// runs lives until the copy has finished and completed its record.
TEST_F(InProcess, ACopyOutlivesItsSessionsOtherOwners) {
    ::mkdir((dir / "tree").c_str(), 0755);
    ::mkdir((dir / "out").c_str(), 0755);
    // Two hundred files give the copy enough work to be likely still running when the session is
    // let go; f199 is checked at the end.
    for (int i = 0; i < 200; ++i) writeText(dir / "tree/f" + std::to_string(i), "data");
    TempDir store;
    testing_support::runForked([&] {
        RevisionManager::getInstance()->setRevisionDirectory(store.path);
        RevisionManager::getInstance()->loadIndex();
        // Held separately because the session can no longer be asked for its runner after the
        // reset. The weak pointer next to it watches the session without keeping it alive.
        const std::shared_ptr<BackgroundRunner> runner = session->getBackgroundRunner();
        const std::weak_ptr<Session> watch = session;
        dispatchCommand(session.get(),
                        Command::fromJSON(R"({"requestID": 6, "cmd": "COPY_RESOURCE", "copyResourceParams": )"
                                          R"({"pathSrc": "/tree", "pathDst": "/out"}})"));
        session.reset();
        ASSERT_TRUE(runner->waitIdle(std::chrono::seconds(30)));
        // Checked right after the runner is idle, so the work must have dropped its share of the
        // session before it stops counting as running.
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(readAll(dir / "out/tree/f199"), "data");
    });
}

// Stopping asks running work to end at its next progress record and waits
// for it; the completion still reaches the table.
TEST(BackgroundRunner, StopEndsTheWorkAtItsNextRecordAndWaitsForIt) {
    const auto runner = std::make_shared<BackgroundRunner>();
    MonitoredRequestTable table;
    std::atomic<int> records{0};
    std::atomic<bool> ended{false};
    // The progress table is owned by the closure, the other variables are captured by reference.
    // They must outlive the thread, which holds because stop waits for the work before this
    // function returns.
    runner->launch([&, progress = std::shared_ptr<IMonitoredRequestTable>(runner->progressTable(table))] {
        try {
            // The high bound merely keeps the loop finite; the expected way out is the
            // io_exception that put throws once a stop has been asked for.
            for (int i = 0; i < 100000000; ++i) {
                progress->put(GetMonitoredResponse(1));
                ++records;
            }
        } catch (const io_exception&) {
            GetMonitoredResponse done(1);
            done.setComplete(true);
            // The same wrapper that has just refused a progress record must let a completed one
            // through, or the table would show the job as pending for good.
            progress->put(done);
        }
        // Set after the final put, so a true value means the completion has been delivered too.
        ended = true;
    });
    // Waits until the work has written at least one record, so that stop meets a running loop and
    // not a thread that has yet to begin.
    ASSERT_TRUE(testing_support::waitUntil([&] { return records > 0; }));
    runner->stop();
    // Read without a further wait: it holds only if stop blocked until the work was through.
    EXPECT_TRUE(ended);
    EXPECT_EQ(runner->running(), 0u);
    GetMonitoredResponse record(1);
    // Looks in the underlying table, not the wrapper, to show that records are passed on.
    ASSERT_TRUE(table.get(record));
    EXPECT_TRUE(record.isComplete());
    EXPECT_THROW(runner->launch([] {}), illegal_state_exception);
}

}  // namespace
}  // namespace tov_shared
