// The command handler base in process: the exception classes of a callback
// and of the resolution mapped to statuses, error types and the exception's
// own text; the base callback's reply; and the dispatcher's table.
#include <gtest/gtest.h>
#include <pwd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdCopyResource.h"
#include "session/commands/CmdDataMonitorUpdate.h"
#include "session/commands/CmdDeleteResource.h"
#include "session/commands/CmdGetResource.h"
#include "session/commands/CmdMonitorUpdate.h"
#include "session/commands/CmdNOOP.h"
#include "session/commands/CommandHandler.h"
#include "session/commands/CommandParser.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/tests/FakeNetwork.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;

// Holds the three parts of an answer as plain text, so that error and normal replies can be
// compared in the same way.
struct Reply {
    std::string status;
    std::string error;
    std::string type;
};

// Runs a callback through iterate and keeps the reply it would send.
class ProbeHandler : public CommandHandler {
public:
    ProbeHandler(Session* session, const Command& command, std::function<Response()> work)
        : CommandHandler(session, command), work(std::move(work)) {}
    // Goes through the base class's iterate, which resolves the path, calls iterateCallback and
    // turns what either throws into an error reply. That mapping is what the tests examine.
    void execute() override { iterate(path); }
    // An empty function selects the base class's callback, so the same probe covers a handler that
    // does not override it.
    Response iterateCallback() override { return work ? work() : CommandHandler::iterateCallback(); }
    // This and sendResponse write to one list, so its size counts the answers whichever way they
    // were sent.
    void sendError(const Rsp& status, const std::string& message, const ErrorType& type) override {
        replies.push_back({status.getName(), message, type.getName()});
    }
    void sendResponse(const Response& response) override {
        replies.push_back({response.getStatus().getName(), response.getError(), response.getErrorType().getName()});
    }

    // Nothing exists at this path in the test folder. Resolution accepts it all the same, which
    // lets the callback run and decide the outcome.
    std::string path = "/a";
    std::function<Response()> work;
    std::vector<Reply> replies;
};

// Gives the probe a session without a connection, on a temporary folder. The members are declared
// in the order in which they need one another.
class CommandHandlerTest : public ::testing::Test {
protected:
    CommandHandlerTest()
        : resources(dir.path, FileResourceHandler::THUMBNAILS_NONE),
          device(&resources),
          settings(nullptr),
          session(std::make_shared<Session>(SessionParams(), &settings, nullptr, nullptr)) {
        settings.setProductionListener(&device);
    }

    Reply run(std::function<Response()> work, const std::string& path = "/a") {
        // A new handler for every call keeps answers of earlier cases out. The command in the JSON
        // has no influence, because the probe brings its own work.
        ProbeHandler handler(session.get(), Command::fromJSON(R"({"requestID": 9, "cmd": "GET_INFO"})"),
                             std::move(work));
        handler.path = path;
        handler.execute();
        EXPECT_EQ(handler.replies.size(), 1u);
        // Without an answer an empty Reply is returned, so the comparisons that follow fail with a
        // message and the vector is not read out of range.
        return handler.replies.empty() ? Reply{} : handler.replies[0];
    }

    TempDir dir;
    FileResourceHandler resources;
    session_test::ResourceDevice device;
    DeviceSettings settings;
    std::shared_ptr<Session> session;
};

template <typename E>
std::function<Response()> raising(const std::string& text) {
    // The text is captured by value, as the function outlives the argument. The return type has to
    // be written out: a body that only throws would be deduced as void and not fit
    // function<Response()>.
    return [text]() -> Response { throw E(text); };
}

TEST_F(CommandHandlerTest, CallbackFailuresBecomeTheirErrorTypesAndOnlyTheFamilysTextsReachTheReply) {
    struct Case {
        std::function<Response()> work;
        const char* status;
        const char* type;
        const char* text;
    };
    // All but the last rows carry the same short text, so the type column shows which catch branch
    // took the exception. The silent authentication class differs from the plain one: it keeps its
    // text but yields EXCEPTION and no error type. In the last three rows the path inside the text
    // must not come through.
    const std::vector<Case> cases = {
        {raising<network_authentication_exception>("t"), "AUTH_REQUIRED", "ERROR_TYPE_AUTH_REQUIRED", "t"},
        {raising<file_already_exist_exception>("t"), "EXCEPTION", "ERROR_TYPE_FILE_ALREADY_EXIST", "t"},
        {raising<folder_already_exist_exception>("t"), "EXCEPTION", "ERROR_TYPE_FOLDER_ALREADY_EXIST", "t"},
        {raising<directory_not_empty_exception>("t"), "EXCEPTION", "ERROR_TYPE_DIRECTORY_NOT_EMPTY", "t"},
        {raising<file_system_locked_by_process_exception>("t"), "EXCEPTION",
         "ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS", "t"},
        {raising<io_exception>("t"), "EXCEPTION", "ERROR_TYPE_FILE_IO_ERROR", "t"},
        {raising<general_file_exception>("t"), "EXCEPTION", "ERROR_TYPE_GENERAL_FILE_ERROR", "t"},
        {raising<file_access_exception>("t"), "EXCEPTION", "ERROR_TYPE_ACCESS", "t"},
        {raising<thumbnail_exception>("t"), "EXCEPTION", "ERROR_TYPE_THUMBNAIL_ERROR", "t"},
        {raising<file_not_found_exception>("t"), "EXCEPTION", "ERROR_TYPE_FILE_NOT_FOUND_ERROR", "t"},
        {raising<revision_exception>("t"), "EXCEPTION", "ERROR_TYPE_REVISION_NOT_FOUND", "t"},
        {raising<traversable_exception>("t"), "EXCEPTION", "ERROR_TYPE_TRAVERSABLE_NOT_FOUND", "t"},
        {raising<silent_network_authentication_exception>("t"), "EXCEPTION", "NOT_SET", "t"},
        // Any other failure's own text (a path, a library's message) stays
        // inside the agent.
        {raising<monitor_exception>("/srv/secret: t"), "EXCEPTION", "NOT_SET", "std::exception"},
        {raising<invalid_argument_exception>("/srv/secret: t"), "EXCEPTION", "NOT_SET", "std::exception"},
        {raising<std::runtime_error>("/srv/secret: t"), "EXCEPTION", "NOT_SET", "std::exception"},
    };
    for (const Case& c : cases) {
        const Reply reply = run(c.work);
        // The type is added to the failure output because the text alone would not tell the cases
        // apart.
        EXPECT_EQ(reply.status, c.status) << c.type;
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(reply.error, c.text) << c.type;
    }
    // An int is not derived from std::exception, so it can be caught only by a catch-all, which
    // has no text to pass on and uses a fixed one.
    const Reply generic = run([]() -> Response { throw 7; });
    EXPECT_EQ(generic.status, "EXCEPTION");
    EXPECT_EQ(generic.error, "Generic error");
}

TEST_F(CommandHandlerTest, ResolutionFailuresAndTheBaseCallbackAnswerToo) {
    // The path climbs above the root and fails during resolution, before the callback. The OK it
    // would return therefore must not appear.
    const Reply outside = run([] { return Response(OK, 9); }, "/../etc");
    EXPECT_EQ(outside.type, "ERROR_TYPE_FILE_NOT_FOUND_ERROR");
    // rfind with position 0 tests whether the text starts with this prefix; what follows it is
    // left open.
    EXPECT_EQ(outside.error.rfind("Invalid virtual path: ", 0), 0u) << outside.error;

    // A null callback becomes an empty function, which leads to the base class's version and its
    // error.
    const Reply base = run(nullptr);
    EXPECT_EQ(base.status, "EXCEPTION");
    EXPECT_EQ(base.error, "CommandHandler::iterateCallback not overriddden");

    // Counterpart to the failures: with a valid path and a working callback the response passes
    // through unchanged.
    EXPECT_EQ(run([] { return Response(OK, 9); }).status, "OK");
}

// A share is mounted with the account's ids: a command's work there runs
// with her file-system uid, as the kernel shows it for the thread, and the
// thread is still hers afterwards.
TEST(CommandHandlerMountTest, WorkOnAMountedShareRunsAsTheAccount) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    // The identity changes below affect the running process, so they are kept in a forked child.
    testing_support::runForked([] {
        TempDir mount;
        // Lets the account enter the folder, which was created by the test process's user.
        ASSERT_EQ(0, ::chmod(mount.path.c_str(), 0755));
        resource_test::FakeNetwork network;
        // The fake network uses a local folder as the mount point, so the share path below can be
        // resolved without a server.
        network.mountPoint = mount.path;
        FileResourceHandler resources("smb:/", FileResourceHandler::THUMBNAILS_NONE);
        resources.setNetworkManager(&network);
        session_test::ResourceDevice device(&resources);
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        ASSERT_TRUE(alice.isAuthenticated());
        DeviceSettings settings(&alice);
        settings.setProductionListener(&device);
        const auto session = std::make_shared<Session>(SessionParams(), &settings, nullptr, nullptr);
        // The account's identity is taken on before the command runs, so the check afterwards can
        // show that the mounted work did not drop it on its way out.
        alice.impersonateChecked();
        uid_t during = 0;
        ProbeHandler handler(session.get(), Command::fromJSON(R"({"requestID": 9, "cmd": "GET_INFO"})"), [&] {
            // Sampled inside the callback, the one moment at which the identity used for the work
            // itself can be seen.
            during = resource_test::threadFsuid();
            return Response(OK, 9);
        });
        handler.path = "/srv/share/a";
        handler.execute();
        // Has to be read before the revert below, which would replace the value under test.
        const uid_t after = resource_test::threadFsuid();
        // Comes before the assertions, since a failed ASSERT leaves the lambda at once and would
        // skip the revert.
        alice.revertIdentity();
        ASSERT_EQ(handler.replies.size(), 1u);
        EXPECT_EQ(handler.replies[0].status, "OK") << handler.replies[0].error;
        // One mount shows that the path went through the share and that resolving it did not mount
        // twice.
        EXPECT_EQ(network.mounts.size(), 1u);
        EXPECT_EQ(during, alice.getUid());
        EXPECT_EQ(after, alice.getUid());
    });
}

TEST_F(CommandHandlerTest, TheDispatcherBuildsAHandlerForEveryCode) {
    const Command noop = Command::fromJSON(R"({"requestID": 1, "cmd": "NOOP"})");
    const std::unique_ptr<CommandHandler> handler = parseCommand(session.get(), noop);
    EXPECT_NE(dynamic_cast<CmdNOOP*>(handler.get()), nullptr);
    auto built = [&](const char* name) {
        // The handlers are created but not executed, so the JSON needs no parameters or request
        // ID.
        return parseCommand(session.get(), Command::fromJSON(std::string(R"({"cmd": ")") + name + "\"}"));
    };
    EXPECT_NE(dynamic_cast<CmdDeleteResource*>(built("DELETE_RESOURCE").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdCopyResource*>(built("COPY_RESOURCE").get()), nullptr);
    // Moving has no class of its own: it shares the copy handler, so a change there affects both
    // commands.
    EXPECT_NE(dynamic_cast<CmdCopyResource*>(built("MOVE_RESOURCE").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdMonitorUpdate*>(built("MONITOR_UPDATE").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdDataMonitorUpdate*>(built("DATA_MONITOR_UPDATE").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdGetResource*>(built("GET_RESOURCE").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdAddResource*>(built("ADD_RESOURCE").get()), nullptr);
    // Checks both edges of the range: 9 and 16 are not editing codes, 10 and 15 are. A new code
    // inside 10 to 15 would count as editing without further notice.
    for (int32_t code = 1; code <= 19; ++code) EXPECT_EQ(isEditingCode(code), code >= 10 && code <= 15) << code;
}

}  // namespace
}  // namespace tov_shared
