// The browsing commands in process, against real folders: the replies
// GET_CHILDREN, GET_INFO, GET_REVISION_LIST and GET_SHARE_INFO would send,
// their failures as error replies, and the dispatcher's entries for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "common/TimeTools.h"
#include "common/tests/suite/TestPaths.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "session/Session.h"
#include "session/commands/CmdGetChildren.h"
#include "session/commands/CmdGetInfo.h"
#include "session/commands/CmdGetRevisionList.h"
#include "session/commands/CmdGetShareInfo.h"
#include "session/commands/CommandParser.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;
using testing_support::writeText;
using session_test::Captured;

// Runs the browsing handlers on a session without a connection. Requests name virtual paths, which
// are resolved below the temporary folder: "/big" is the folder big inside dir.
class BrowsingCommandsTest : public ::testing::Test {
protected:
    BrowsingCommandsTest()
        : resources(dir.path, FileResourceHandler::THUMBNAILS_NONE),
          device(&resources),
          settings(nullptr),
          session(std::make_shared<Session>(SessionParams(), &settings, nullptr, nullptr)) {
        settings.setProductionListener(&device);
    }

    template <typename Handler>
    std::unique_ptr<Captured<Handler>> run(const std::string& json) {
        // The handler type is wrapped so that what it would send is kept in replies and errors for
        // the test to read.
        auto handler = std::make_unique<Captured<Handler>>(session.get(), Command::fromJSON(json));
        handler->execute();
        // A command must answer exactly once, by a reply or by an error. This is an EXPECT because
        // the function returns a value, so callers assert the size themselves before they index.
        EXPECT_EQ(handler->replies.size() + handler->errors.size(), 1u) << json;
        return handler;
    }

    // Each member below may depend on an earlier one, such as resources on the path of dir, so the
    // declaration order has to stay.
    TempDir dir;
    FileResourceHandler resources;
    session_test::ResourceDevice device;
    DeviceSettings settings;
    std::shared_ptr<Session> session;
};

TEST_F(BrowsingCommandsTest, GetChildrenPagesAFolderToItsEndWithEveryEntryOnce) {
    ::mkdir((dir / "big").c_str(), 0755);
    for (int i = 0; i < 250; ++i) writeText(dir / "big/e" + std::to_string(i), "x");
    // A multiset keeps duplicates. A total of 250 together with 250 distinct names then shows that
    // no entry was skipped or sent twice.
    std::multiset<std::string> seen;
    int64_t token = 0;
    int pages = 0;
    size_t last = 0;
    // With 250 entries the pages hold 64, 64, 64 and 58. pages is raised only after a full page,
    // so it ends at 3 although four requests are made. The limit of 10 ends the loop if the token
    // should stop advancing.
    do {
        const auto handler = run<CmdGetChildren>(
            R"({"requestID": 3, "cmd": "GET_CHILDREN", "childrenParams": {"path": "/big", "pageToken": )" +
            std::to_string(token) + R"(, "pagination": {"count": 64}}})");
        ASSERT_EQ(handler->replies.size(), 1u);
        const Response& reply = handler->replies[0];
        EXPECT_EQ(reply.getStatus().getName(), "OK");
        EXPECT_EQ(reply.getResponseID(), 3);
        const GetChildrenResponse page = reply.getChildrenResult();
        for (const LightResourceInfo& entry : page.getList()) seen.insert(entry.getName());
        // The token is handed back unchanged with the next request; the test assumes nothing about
        // its values until the last page.
        token = page.getPageToken();
        last = page.getList().size();
    } while (last == 64 && ++pages < 10);
    EXPECT_EQ(pages, 3);
    // The last page ends at the number of entries, not at 0.
    EXPECT_EQ(token, 250);
    ASSERT_EQ(seen.size(), 250u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 250u);

    // Without a token the window is applied to the whole folder.
    const auto window = run<CmdGetChildren>(
        R"({"requestID": 4, "cmd": "GET_CHILDREN", "childrenParams": {"path": "/big", "pagination": {"start": 240, "count": 64}}})");
    ASSERT_EQ(window->replies.size(), 1u);
    // The window from 240 reaches past the end and is cut to the 10 entries left, while the child
    // count still gives the whole folder.
    EXPECT_EQ(window->replies[0].getChildrenResult().getList().size(), 10u);
    EXPECT_EQ(window->replies[0].getChildrenResult().getChildCount(), 250);

    const auto missing = run<CmdGetChildren>(
        R"({"requestID": 5, "cmd": "GET_CHILDREN", "childrenParams": {"path": "/nothing"}})");
    ASSERT_EQ(missing->errors.size(), 1u);
    EXPECT_EQ(missing->errors[0].getErrorType().getName(), "ERROR_TYPE_TRAVERSABLE_NOT_FOUND");
    // The message names the folder as the client knows it, without the place on disk.
    EXPECT_EQ(missing->errors[0].getError(), "Folder nothing does not exist");
}

TEST_F(BrowsingCommandsTest, GetInfoDescribesTheFirstPathOnlyAndRefusesAnEmptyList) {
    writeText(dir / "one.txt", "1");
    const auto three = run<CmdGetInfo>(
        R"({"requestID": 6, "cmd": "GET_INFO", "infoParams": {"paths": ["/one.txt", "/two", "/three"]}})");
    ASSERT_EQ(three->replies.size(), 1u);
    // Neither /two nor /three exists, so an attempt to describe them would show up as further
    // entries in the map.
    const Response::InfoMap described = three->replies[0].getInfoMap();
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described.begin()->first, "/one.txt");
    EXPECT_EQ(described.begin()->second.getSize(), 1);

    const auto missing =
        run<CmdGetInfo>(R"({"requestID": 7, "cmd": "GET_INFO", "infoParams": {"paths": ["/gone.txt"]}})");
    // Unlike a folder that cannot be listed, a file that is not there still gets a normal reply;
    // the failure sits in the path's own entry of the map.
    ASSERT_EQ(missing->replies.size(), 1u);
    const LightResourceInfo gone = missing->replies[0].getInfoMap().at("/gone.txt");
    EXPECT_EQ(gone.getMessageError(), "File does not exist");
    EXPECT_EQ(gone.getErrorType().getName(), "ERROR_TYPE_FILE_NOT_FOUND");

    // An empty list and a request without any parameters must end in the same error, so the
    // handler cannot count on the block being present.
    for (const char* json : {R"({"requestID": 8, "cmd": "GET_INFO", "infoParams": {"paths": []}})",
                             R"({"requestID": 8, "cmd": "GET_INFO"})"}) {
        const auto empty = run<CmdGetInfo>(json);
        ASSERT_EQ(empty->errors.size(), 1u) << json;
        EXPECT_EQ(empty->errors[0].getStatus().getName(), "EXCEPTION");
        EXPECT_EQ(empty->errors[0].getError(), "No path given to describe");
    }
}

TEST_F(BrowsingCommandsTest, GetRevisionListGivesHeadThenTheKeptRevisions) {
    writeText(dir / "doc.txt", "first");
    TempDir store;
    // Forked because the revision setup is shared by the whole process and would otherwise reach
    // later tests.
    testing_support::runForked([&] {
        RevisionManager& revisions = testing_support::revisionsIn(store.path);
        std::string name;
        // The name of the new revision comes back through the last argument and is compared with
        // the list's second entry below.
        revisions.prepareRevision(nullptr, REVISION_MODE_REVISION, dir / "doc.txt", "uid-1", name);
        const auto listed = run<CmdGetRevisionList>(
            R"({"requestID": 9, "cmd": "GET_REVISION_LIST", "revisionListParams": {"path": "/doc.txt"}})");
        ASSERT_EQ(listed->replies.size(), 1u);
        const std::list<Revision> list = listed->replies[0].getRevisionListResult().getRevisions();
        // One kept revision plus HEAD, the current file, makes two. HEAD comes first, so clients
        // can take the front entry as the present state.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list.front().getName(), "HEAD");
        EXPECT_EQ(list.back().getName(), name);

        const auto missing = run<CmdGetRevisionList>(
            R"({"requestID": 10, "cmd": "GET_REVISION_LIST", "revisionListParams": {"path": "/none.txt"}})");
        ASSERT_EQ(missing->errors.size(), 1u);
        // For this command an unknown file is reported as a revision error, not as a file error.
        EXPECT_EQ(missing->errors[0].getErrorType().getName(), "ERROR_TYPE_REVISION_NOT_FOUND");
    });
}

TEST_F(BrowsingCommandsTest, GetShareInfoAnswersTheRevisionSpaceThenTheListAndRunsTheScriptOnceIn120s) {
    const std::string app = dir / "app";
    ::mkdir(app.c_str(), 0755);
    testing_support::runForked([&] {
        testing_support::useAppFolder(app);
        DataHandler::getSettings()->setViewOnlyIdentifier("view-id");
        int runs = 0;
        // Zero puts the last run far in the past, so the first request finds the script due.
        StatusCodeCmd::setLastScriptExecute(0);
        // Stands in for the real script by writing the fixture list where it is read from. The
        // lambda refers to local variables, so it has to be taken out again before they go.
        StatusCodeCmd::setResourceScriptRunner([&](User*, std::atomic<int64_t>& lastRun) {
            ++runs;
            writeText(app + "/resources.lst",
                      testing_support::readAll(std::string(TEST_SOURCE_DIR) + "/fixtures/resources.lst"));
            // The runner itself records when it ran. Without this the second request would find
            // the script due again and runs would reach 2.
            lastRun = TimeTools::nowMicros();
        });
        // Two requests in quick succession: 11 runs the script, 12 falls inside the 120 seconds
        // and must give the same entries from the list already written.
        for (int64_t id : {11, 12}) {
            const auto share = run<CmdGetShareInfo>(R"({"requestID": )" + std::to_string(id) + R"(, "cmd": "GET_SHARE_INFO"})");
            ASSERT_EQ(share->replies.size(), 1u);
            EXPECT_EQ(share->replies[0].getStatus().getName(), "OK");
            EXPECT_EQ(share->replies[0].getResponseID(), id);
            const GetShareInfoResponse result = share->replies[0].getShareInfoResult();
            std::vector<std::string> names;
            for (const DeviceEntry& entry : result.getEntries()) names.push_back(entry.getName());
            // The revision space's volume has no name; unnamed list entries are left out.
            EXPECT_EQ(names, (std::vector<std::string>{"", "usb1"}));
            EXPECT_EQ(result.getViewOnlyIdentifier(), "view-id");
        }
        EXPECT_EQ(runs, 1);
        // Removes the lambda before app and runs leave scope.
        StatusCodeCmd::setResourceScriptRunner(nullptr);
    });
}

TEST_F(BrowsingCommandsTest, TheDispatcherHasAnEntryForEachBrowsingCommand) {
    const auto built = [&](const char* name) {
        // No request ID is given since the handlers are built but not executed; only their type is
        // looked at.
        return parseCommand(session.get(), Command::fromJSON(std::string(R"({"cmd": ")") + name + "\"}"));
    };
    // The returned owner is a temporary that lives to the end of the statement, so the raw pointer
    // may be cast here but not kept.
    EXPECT_NE(dynamic_cast<CmdGetChildren*>(built("GET_CHILDREN").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdGetInfo*>(built("GET_INFO").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdGetRevisionList*>(built("GET_REVISION_LIST").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdGetShareInfo*>(built("GET_SHARE_INFO").get()), nullptr);
}

}  // namespace
}  // namespace tov_shared
