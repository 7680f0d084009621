// Every command's log lines, byte for byte: the line of its reply and the
// line of its failure, for each command the dispatcher knows. Two forms
// stand side by side. Replies sent through CommandHandler::sendResponse or
// sendError, and the search commands, write "Command: " before the command's
// log form and ", Response: " (or ", Error: ") before the response's, though
// those forms begin with the same words themselves. Replies a handler builds
// and sends directly join the two log forms with ", ". The background
// commands log their immediate answer directly and their end with a
// completion line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "data/SocketPool.h"
#include "data/tests/DataTestSupport.h"
#include "device/DeviceSettings.h"
#include "revision/tests/RevisionTestSupport.h"
#include "search/SearchManager.h"
#include "session/Session.h"
#include "session/commands/CmdAccount.h"
#include "session/commands/CmdAddDirectory.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdCopyResource.h"
#include "session/commands/CmdDataMonitorUpdate.h"
#include "session/commands/CmdDeleteResource.h"
#include "session/commands/CmdGetChildren.h"
#include "session/commands/CmdGetInfo.h"
#include "session/commands/CmdGetResource.h"
#include "session/commands/CmdGetRevisionList.h"
#include "session/commands/CmdGetShareInfo.h"
#include "session/commands/CmdMonitorUpdate.h"
#include "session/commands/CmdNOOP.h"
#include "session/commands/CmdUpdateResource.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::writeText;

// The failure text that the rows on the session without a device must log. It reaches them through
// noDeviceReply, so a change of wording in DeviceSettings has to be matched here, byte for byte.
const char* const NO_DEVICE =
    "The ProductionListener has not been set. Please call setProductionListener(..) prior to invoking the Launcher.";

// The replies a handler hands to the session, kept; everything before
// (its log lines above all) is the handler's own.
struct SentReplies {
    // Gives the type a virtual destructor because it is mixed into handlers that are owned and
    // looked at through pointers to another base, CommandHandler.
    virtual ~SentReplies() = default;
    // Replies in the order they were sent. The test reads the first one to fill in the "{info}"
    // part of an expected line.
    std::vector<Response> sent;
};
// Any handler with its last step replaced: the constructors are inherited, the command runs and
// logs as usual, and only send is overridden, so the reply ends up in the list instead of going on
// to the session. The second base lets the test reach that list without knowing which Handler a
// row uses.
template <typename Handler>
class Sent : public Handler, public SentReplies {
public:
    using Handler::Handler;
    // Keeps a copy, since the caller's response need not live longer than the call.
    void send(const Response& response) override { sent.push_back(response); }
};

using Make = std::function<std::unique_ptr<CommandHandler>(Session*, const Command&)>;
// Returns a factory rather than a handler, because the rows are written down before any of them
// runs. Each handler is then built in the loop, on the session its row asks for and after the
// row's preparation.
template <typename Handler>
Make make() {
    return [](Session* session, const Command& command) { return std::make_unique<Sent<Handler>>(session, command); };
}
// CmdCopyResource takes a third constructor argument, so make<> does not fit it. The flag is
// captured by value: true for the COPY_RESOURCE rows, false for the MOVE_RESOURCE rows, which
// share the class and its completion text.
Make makeCopy(bool copy) {
    return [copy](Session* session, const Command& command) {
        return std::make_unique<Sent<CmdCopyResource>>(session, command, copy);
    };
}

// A device with one password, whose resources grant credentials for one
// network path.
class Resources : public FileResourceHandler {
public:
    using FileResourceHandler::FileResourceHandler;
    // Grants one fixed path without asking the base class, and leaves every other path to it. So
    // "/Network/granted" gives row 115 its result=1 without a real network resource, while
    // "/Network/srv" in row 116 goes through the base class and gets its "Network resource not
    // found" error.
    bool authorizeResource(const GetResourceAuthorizeParams& params) override {
        return params.getPath() == "/Network/granted" || FileResourceHandler::authorizeResource(params);
    }
};
// Fixes the outcome of the two password commands, so that rows 107 and 109 succeed on the session
// that has this device. The failures of the same commands come from the session without a device,
// not from a wrong password.
class PasswordDevice : public session_test::ResourceDevice {
public:
    using ResourceDevice::ResourceDevice;
    // Compares with the constant only; an earlier setPassword has no effect on it.
    bool authenticate(const std::string& password) override { return password == "Right-1"; }
    // Reports whether the old password fits and drops the new one. Nothing is stored, so "Right-1"
    // stays valid after row 109 and the order of the password rows does not matter.
    bool setPassword(const std::string& old, const std::string&) override { return old == "Right-1"; }
};

// The lines of the log text that begin a command's or a completion's line
// about request id, as "LEVEL text", without time stamp, source or thread.
std::vector<std::string> linesAbout(const std::string& log, int64_t id) {
    // The comma ends the number, so that a search for 12 does not also find 125. The space in
    // "request ID=" matters too: the "requestID=125" inside a GetMonitoredResponse is not taken
    // for the id of the line.
    const std::string key = "request ID=" + std::to_string(id) + ",";
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find(" [");
        // The closing bracket is looked for only behind the opening one. If there is no opening
        // bracket, npos is passed on, and the one test below skips lines that lack either.
        const size_t close = open == std::string::npos ? open : line.find("] ", open);
        if (close == std::string::npos) continue;
        std::string text = line.substr(close + 2);
        // The source and thread parts are optional. Each is removed only if the text starts with
        // its bracket at this point, so a bracket further on in the message is left alone. The
        // source has to go first, because the thread part is recognised only at the very start of
        // what remains.
        if (!text.empty() && text[0] == '[' && text.find("] ") != std::string::npos) text.erase(0, text.find("] ") + 2);
        if (!text.empty() && text[0] == '<' && text.find("> ") != std::string::npos) text.erase(0, text.find("> ") + 2);
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        // Other lines that merely mention the same request are left out and do not upset the count
        // of lines.
        if (text.rfind("Command: ", 0) != 0 && text.rfind("Completing ", 0) != 0) continue;
        if (text.find(key) == std::string::npos) continue;
        // Puts the level back in front of the shortened text. For " [INFO] " at position 0, open
        // is 0 and close is 6, so 4 characters from position 2 are taken: "INFO".
        out.push_back(line.substr(open + 2, close - open - 2) + " " + text);
    }
    return out;
}

// Whether line is pattern with each "{addr}" an address in memory
// ("0x" and hexadecimal digits).
bool matches(const std::string& line, const std::string& pattern) {
    const std::string hole = "{addr}";
    // at is the position in line, from the one in pattern. They drift apart at each hole, since an
    // address is seldom as long as "{addr}".
    size_t at = 0, from = 0;
    for (size_t next = pattern.find(hole); next != std::string::npos; next = pattern.find(hole, from)) {
        const std::string piece = pattern.substr(from, next - from);
        // compare shortens the range at the end of line, so a line that is too short counts as
        // different. at moves on only after a match and so cannot pass the end, where compare
        // would throw.
        if (line.compare(at, piece.size(), piece) != 0) return false;
        at += piece.size();
        if (line.compare(at, 2, "0x") != 0) return false;
        at += 2;
        // Takes the longest run of lower-case hexadecimal digits. A pattern therefore must not
        // continue with such a character right after a hole, as it would be swallowed as part of
        // the address. In the rows here the hole stands at the end of the line.
        const size_t digits = line.find_first_not_of("0123456789abcdef", at);
        if (digits == at) return false;
        // With no other character left, the address reaches to the end of the line.
        at = digits == std::string::npos ? line.size() : digits;
        from = next + hole.size();
    }
    // Without any hole both positions are still 0, and this is a plain test for equality.
    return line.compare(at, std::string::npos, pattern, from, std::string::npos) == 0;
}

// Puts a request together as JSON text. params is inserted as it is, so it must be one or more
// complete members without the outer braces. With none, command(137, "NOOP") gives {"requestID":
// 137, "cmd": "NOOP"}, without a stray comma.
std::string command(int64_t id, const std::string& name, const std::string& params = "") {
    return R"({"requestID": )" + std::to_string(id) + R"(, "cmd": ")" + name + "\"" +
           (params.empty() ? "" : ", " + params) + "}";
}

// Takes the resource description from the reply itself instead of a fixed text. A row with
// "{info}" thus checks that the line logs the description that was sent, and the words around it,
// but not the values inside the description.
std::string infoOf(const Response& reply) {
    std::ostringstream text;
    text << reply.getResourceInfo();
    return text.str();
}

// Runs a table of commands one after the other against one set of folders, sessions and searches,
// and compares what each logs under its own request id. Rows build on the effects of earlier ones,
// so they cannot be reordered or dropped freely.
TEST(CommandLogLines, EveryCommandLogsItsReplyAndItsFailureInItsOwnForm) {
    // The body changes state shared by the whole process, such as the script runner, the accounts
    // and the application folder, which other tests would otherwise meet.
    testing_support::runForked([] {
        LogCapture& log = LogCapture::instance();
        // The root the device serves; its path replaces "{root}" in the expected lines. Revisions
        // and application data get folders of their own.
        TempDir content;
        TempDir store;
        TempDir app;
        // "empty" must stay empty for the count=0 of row 101, "searchroot" is searched by row 111,
        // "uploads" is the target of row 119, and "made" receives the copies and moves. "nothing",
        // which row 102 asks for, must not be created.
        for (const char* folder : {"empty", "searchroot", "uploads", "made"})
            ASSERT_EQ(0, ::mkdir((content / folder).c_str(), 0755));
        // Three bytes each, which is where totalByteCount=3 and currentByteCount=3 come from. Rows
        // 123, 125 and 129 use up ren.txt, del.txt and mv.txt, so each has its own file; one.txt
        // is only read or copied. "gone.txt" and "none.txt" must stay missing for the failure
        // rows.
        for (const char* file : {"one.txt", "ren.txt", "del.txt", "mv.txt"}) writeText(content / file, "abc");
        testing_support::revisionsIn(store.path);
        testing_support::useAppFolder(app.path);
        // Row 117 expects a plain success, so no script runner may be set at the start; row 118
        // installs one that fails.
        StatusCodeCmd::setResourceScriptRunner(nullptr);
        // Uses the same device ID as the session below. Row 117 expects its share list to have 1
        // entry, so another account added here may change that line.
        DataHandler::getSettings()->addAccount(
            std::make_shared<CfgShare>("DEV-SESSION", "u", "", "", "", "", "", "", 1, ""));

        // This object and those below are handed on as raw pointers. Locals are destroyed in
        // reverse order, so the pool goes before the settings, the settings before the device and
        // the device before its resources; keep the declarations in this order.
        Resources resources(content.path, FileResourceHandler::THUMBNAILS_NONE);
        SearchManager searches;
        // One manager serves all the search rows: search 5, begun by row 111, has to be known
        // still when row 112 tries to start it again and row 113 updates it.
        resources.setSearchManager(&searches);
        PasswordDevice device(&resources);
        DeviceSettings settings(nullptr);
        // This call is what separates the two settings objects: the second one, noDevice, never
        // gets a listener, and its rows expect the NO_DEVICE text.
        settings.setProductionListener(&device);
        // The transfers' data connections find nobody listening.
        SocketPool::Hooks hooks;
        // Does nothing, so the pool's work on a transfer has no effect on the session the rows
        // share.
        hooks.refreshSession = [](Session*) {};
        // Likewise leaves the revisions as they are when a transfer cannot go through.
        hooks.rollbackRevision = [](const DataRequest&) {};
        SocketPool pool(hooks, &settings);
        const auto session = std::make_shared<Session>(
            SessionParams("127.0.0.1", 4000, "127.0.0.1", data_test::closedPort(), DeviceID("DEV-SESSION"),
                          "Session device", 30000, 30000),
            &settings, nullptr, &pool);
        // A session whose device settings have no device behind them.
        DeviceSettings noDevice(nullptr);
        // Has neither a device nor a pool, so it suits only commands that are meant to fail for
        // want of a device: rows 108, 110 and 136.
        const auto bare = std::make_shared<Session>(SessionParams(), &noDevice, nullptr, nullptr);

        // The common end of the expected line, from behind the response ID on. Each row adds its
        // own command name and id in front.
        const std::string noDeviceReply = std::string("rsp=EXCEPTION, type=0, error=") + NO_DEVICE + ", error type=NOT_SET";
        // One command with the lines it must log. The order of the rows counts: 112 and 113 need
        // the search of 111, 122 fails because 121 has already made "new", and 133 asks about
        // request 125, which must have been made before.
        const struct Row {
            // Must equal the requestID in the command text and be different for each row, since
            // the log lines are picked out by this number alone.
            int64_t id;
            // Chooses the session without a device.
            bool bare;
            std::string command;
            Make make;
            // Expected lines: "{addr}" an address, "{info}" the log form of
            // the reply's resource description, "{root}" the device's folder.
            std::vector<std::string> lines;
            // Optional preparation, run just before the row's command. Its effects last: the
            // script runner that row 118 sets stays in place until the loop is over.
            std::function<void()> before = nullptr;
        } rows[] = {
            {101, false, command(101, "GET_CHILDREN", R"("childrenParams": {"path": "/empty"})"), make<CmdGetChildren>(),
             {"INFO Command: Command: request ID=101, cmd=GET_CHILDREN, Response: Response: response ID=101, rsp=OK, "
              "type=2, result=GetChildrenResponse: count=0, page token=0, list={addr}"}},
            {102, false, command(102, "GET_CHILDREN", R"("childrenParams": {"path": "/nothing"})"), make<CmdGetChildren>(),
             {"INFO Command: Command: request ID=102, cmd=GET_CHILDREN, Error: Folder nothing does not exist"}},
            {103, false, command(103, "GET_RESOURCE", R"("resourceParams": {"path": "/one.txt"})"), make<CmdGetResource>(),
             {"INFO Command: Command: request ID=103, cmd=GET_RESOURCE, Response: Response: response ID=103, "
              "rsp=OK_DATA, type=3, result={info}"}},
            {104, false, command(104, "GET_RESOURCE", R"("resourceParams": {"path": "/one.txt", "range": {"start": 5, "end": 2}})"),
             make<CmdGetResource>(),
             {"INFO Command: Command: request ID=104, cmd=GET_RESOURCE, Error: Request range error: start=5, end=2"}},
            {105, false, command(105, "GET_INFO", R"("infoParams": {"paths": ["/one.txt"]})"), make<CmdGetInfo>(),
             {"INFO Command: Command: request ID=105, cmd=GET_INFO, Response: Response: response ID=105, rsp=OK, "
              "type=1, result=map at location: {addr}"}},
            {106, false, command(106, "GET_INFO", R"("infoParams": {"paths": []})"), make<CmdGetInfo>(),
             {"INFO Command: Command: request ID=106, cmd=GET_INFO, Error: No path given to describe"}},
            {107, false, command(107, "GET_AUTHENTICATE", R"("authenticateParams": {"password": "Right-1"})"),
             make<CmdGetAuthenticate>(),
             {"INFO Command: request ID=107, cmd=GET_AUTHENTICATE, Response: response ID=107, rsp=OK, type=4, result=1"}},
            {108, true, command(108, "GET_AUTHENTICATE", R"("authenticateParams": {"password": "Right-1"})"),
             make<CmdGetAuthenticate>(),
             {"INFO Command: request ID=108, cmd=GET_AUTHENTICATE, Response: response ID=108, " + noDeviceReply}},
            {109, false, command(109, "SET_PASSWORD", R"("passwordParams": {"currentPassword": "Right-1", "newPassword": "New-2"})"),
             make<CmdSetPassword>(),
             {"INFO Command: request ID=109, cmd=SET_PASSWORD, Response: response ID=109, rsp=OK, type=5, result=none"}},
            {110, true, command(110, "SET_PASSWORD", R"("passwordParams": {"currentPassword": "Right-1", "newPassword": "New-2"})"),
             make<CmdSetPassword>(),
             {"INFO Command: request ID=110, cmd=SET_PASSWORD, Response: response ID=110, " + noDeviceReply}},
            {111, false, command(111, "SEARCH_START", R"("searchStartParams": {"paths": ["/searchroot"], "expression": "zzz", "searchID": 5})"),
             make<CmdSearchStart>(),
             {"INFO Command: Command: request ID=111, cmd=SEARCH_START, Response: Response: response ID=111, rsp=OK, "
              "type=6, result=none"}},
            {112, false, command(112, "SEARCH_START", R"("searchStartParams": {"paths": ["/searchroot"], "expression": "zzz", "searchID": 5})"),
             make<CmdSearchStart>(),
             {"INFO Command: Command: request ID=112, cmd=SEARCH_START, Error: Attempt to initiate existing search"}},
            {113, false, command(113, "SEARCH_UPDATE", R"("searchUpdateParams": {"searchID": 5})"), make<CmdSearchUpdate>(),
             {"INFO Command: Command: request ID=113, cmd=SEARCH_UPDATE, Response: Response: response ID=113, rsp=OK, "
              "type=7, result=none"}},
            {114, false, command(114, "SEARCH_UPDATE", R"("searchUpdateParams": {"searchID": 99})"), make<CmdSearchUpdate>(),
             {"INFO Command: Command: request ID=114, cmd=SEARCH_UPDATE, Error: Search update request for invalid "
              "search ID: 99"}},
            {115, false, command(115, "RESOURCE_AUTHORIZE", R"("resourceAuthorizeParams": {"path": "/Network/granted", "user": "u", "password": "Net-3"})"),
             make<CmdGetResourceAuthorize>(),
             {"INFO Command: request ID=115, cmd=RESOURCE_AUTHORIZE, Response: response ID=115, rsp=OK, type=4, result=1"}},
            {116, false, command(116, "RESOURCE_AUTHORIZE", R"("resourceAuthorizeParams": {"path": "/Network/srv", "user": "u", "password": "Net-3"})"),
             make<CmdGetResourceAuthorize>(),
             {"INFO Command: request ID=116, cmd=RESOURCE_AUTHORIZE, Response: response ID=116, rsp=EXCEPTION, type=0, "
              "error=Network resource not found: /Network/srv, error type=NOT_SET"}},
            {117, false, command(117, "GET_SHARE_INFO"), make<CmdGetShareInfo>(),
             {"INFO Command: request ID=117, cmd=GET_SHARE_INFO, Response: response ID=117, rsp=OK, type=8, "
              "result=GetShareInfoResponse: 1 entries"}},
            {118, false, command(118, "GET_SHARE_INFO"), make<CmdGetShareInfo>(),
             {"INFO Command: request ID=118, cmd=GET_SHARE_INFO, Response: response ID=118, rsp=EXCEPTION, type=0, "
              "error=resource script failed, error type=NOT_SET"},
             [] {
                 // Row 117 has just sent the same command, so the recorded last run is put back to
                 // 0 before the failing script is installed.
                 StatusCodeCmd::setLastScriptExecute(0);
                 // The text of the exception has to come out unchanged as the "error=" part of the
                 // logged reply.
                 StatusCodeCmd::setResourceScriptRunner(
                     [](User*, std::atomic<int64_t>&) { throw std::runtime_error("resource script failed"); });
             }},
            {119, false, command(119, "ADD_RESOURCE", R"("addResourceParams": {"pathParent": "/uploads", "info": {"name": "up.txt", "size": 3}})"),
             make<CmdAddResource>(),
             {"INFO Command: Command: request ID=119, cmd=ADD_RESOURCE, Response: Response: response ID=119, "
              "rsp=OK_DATA, type=9, result={info}"}},
            {120, false, command(120, "ADD_RESOURCE", R"("addResourceParams": {"pathParent": "/../x", "info": {"name": "up.txt", "size": 3}})"),
             make<CmdAddResource>(),
             {"INFO Command: Command: request ID=120, cmd=ADD_RESOURCE, Error: Invalid virtual path: /../x"}},
            {121, false, command(121, "ADD_DIRECTORY", R"("addDirectoryParams": {"path": "/", "name": "new"})"),
             make<CmdAddDirectory>(),
             {"INFO Command: Command: request ID=121, cmd=ADD_DIRECTORY, Response: Response: response ID=121, rsp=OK, "
              "type=10, result={info}"}},
            {122, false, command(122, "ADD_DIRECTORY", R"("addDirectoryParams": {"path": "/", "name": "new"})"),
             make<CmdAddDirectory>(),
             {"INFO Command: Command: request ID=122, cmd=ADD_DIRECTORY, Error: Error while creating directory: {root}//new"}},
            {123, false, command(123, "UPDATE_RESOURCE_META", R"("updateResourceMetaParams": {"pathParent": "/", "info": {"name": "ren.txt", "nameDisplay": "renamed.txt"}})"),
             make<CmdUpdateResource>(),
             {"INFO Command: Command: request ID=123, cmd=UPDATE_RESOURCE_META, Response: Response: response ID=123, "
              "rsp=OK, type=11, result={info}"}},
            {124, false, command(124, "UPDATE_RESOURCE_META", R"("updateResourceMetaParams": {"pathParent": "/", "info": {"name": "gone.txt", "nameDisplay": "back.txt"}})"),
             make<CmdUpdateResource>(),
             {"INFO Command: Command: request ID=124, cmd=UPDATE_RESOURCE_META, Error: Error while renaming file/folder: "
              "{root}//gone.txt"}},
            {125, false, command(125, "DELETE_RESOURCE", R"("deleteResourceParams": {"path": "/del.txt"})"),
             make<CmdDeleteResource>(),
             {"INFO Command: request ID=125, cmd=DELETE_RESOURCE, Response: response ID=125, rsp=OK, type=12, "
              "result=GetMonitoredResponse: requestID=125, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              "INFO Completing meta delete command: request ID=125, GetMonitoredResponse: requestID=125, "
              "complete=true, totalFileCount=1, totalFolderCount=0, totalByteCount=3, currentFileCount=1, "
              "currentFolderCount=0, currentByteCount=3"}},
            {126, false, command(126, "DELETE_RESOURCE", R"("deleteResourceParams": {"path": "/gone.txt"})"),
             make<CmdDeleteResource>(),
             {"INFO Command: request ID=126, cmd=DELETE_RESOURCE, Response: response ID=126, rsp=OK, type=12, "
              "result=GetMonitoredResponse: requestID=126, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              "INFO Completing failed meta delete command: request ID=126, , error=Error during meta enum: {root}/gone.txt, "
              "No such file or directory, error type=ERROR_TYPE_FILE_NOT_FOUND_ERROR"}},
            {127, false, command(127, "COPY_RESOURCE", R"("copyResourceParams": {"pathSrc": "/one.txt", "pathDst": "/made", "method": "Fail"})"),
             makeCopy(true),
             {"INFO Command: request ID=127, cmd=COPY_RESOURCE, Response: response ID=127, rsp=OK, type=13, "
              "result=GetMonitoredResponse: requestID=127, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              "INFO Completing meta copy/move command: request ID=127, GetMonitoredResponse: requestID=127, "
              "complete=true, totalFileCount=1, totalFolderCount=0, totalByteCount=3, currentFileCount=1, "
              "currentFolderCount=0, currentByteCount=3"}},
            {128, false, command(128, "COPY_RESOURCE", R"("copyResourceParams": {"pathSrc": "/gone.txt", "pathDst": "/made", "method": "Fail"})"),
             makeCopy(true),
             {"INFO Command: request ID=128, cmd=COPY_RESOURCE, Response: response ID=128, rsp=OK, type=13, "
              "result=GetMonitoredResponse: requestID=128, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              "INFO Completing failed meta copy/move command: request ID=128, , error=Error during meta enum: "
              "{root}/gone.txt, No such file or directory, error type=ERROR_TYPE_FILE_NOT_FOUND_ERROR"}},
            {129, false, command(129, "MOVE_RESOURCE", R"("moveResourceParams": {"pathSrc": "/mv.txt", "pathDst": "/made", "method": "Fail"})"),
             makeCopy(false),
             {"INFO Command: request ID=129, cmd=MOVE_RESOURCE, Response: response ID=129, rsp=OK, type=14, "
              "result=GetMonitoredResponse: requestID=129, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              "INFO Completing meta copy/move command: request ID=129, GetMonitoredResponse: requestID=129, "
              "complete=true, totalFileCount=1, totalFolderCount=0, totalByteCount=3, currentFileCount=1, "
              "currentFolderCount=0, currentByteCount=3"}},
            {130, false, command(130, "MOVE_RESOURCE", R"("moveResourceParams": {"pathSrc": "/gone.txt", "pathDst": "/made", "method": "Fail"})"),
             makeCopy(false),
             {"INFO Command: request ID=130, cmd=MOVE_RESOURCE, Response: response ID=130, rsp=OK, type=14, "
              "result=GetMonitoredResponse: requestID=130, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              "INFO Completing failed meta copy/move command: request ID=130, , error=Error during meta enum: "
              "{root}/gone.txt, No such file or directory, error type=ERROR_TYPE_FILE_NOT_FOUND_ERROR"}},
            {131, false, command(131, "GET_REVISION_LIST", R"("revisionListParams": {"path": "/one.txt"})"),
             make<CmdGetRevisionList>(),
             {"INFO Command: Command: request ID=131, cmd=GET_REVISION_LIST, Response: Response: response ID=131, "
              "rsp=OK, type=15, result=none"}},
            {132, false, command(132, "GET_REVISION_LIST", R"("revisionListParams": {"path": "/none.txt"})"),
             make<CmdGetRevisionList>(),
             {"INFO Command: Command: request ID=132, cmd=GET_REVISION_LIST, Error: Revision head file does not exist: "
              "{root}/none.txt"}},
            {133, false, command(133, "MONITOR_UPDATE", R"("monitorUpdateParams": {"requestID": 125})"),
             make<CmdMonitorUpdate>(),
             {"INFO Command: request ID=133, cmd=MONITOR_UPDATE, Response: response ID=133, rsp=OK, type=17, result=none"}},
            {134, false, command(134, "MONITOR_UPDATE", R"("monitorUpdateParams": {"requestID": 999})"),
             make<CmdMonitorUpdate>(),
             {"INFO Command: request ID=134, cmd=MONITOR_UPDATE, Response: response ID=134, rsp=EXCEPTION, type=0, "
              "error=Monitored request ID not found, error type=NOT_SET"}},
            {135, false, command(135, "DATA_MONITOR_UPDATE", R"("dataMonitorUpdateParams": {"requestID": 77})"),
             make<CmdDataMonitorUpdate>(),
             {"INFO Command: request ID=135, cmd=DATA_MONITOR_UPDATE, Response: response ID=135, rsp=OK, type=18, "
              "result=GetDataMonitoredResponse: requestID=77"}},
            {136, true, command(136, "DATA_MONITOR_UPDATE", R"("dataMonitorUpdateParams": {"requestID": 77})"),
             make<CmdDataMonitorUpdate>(),
             {"INFO Command: request ID=136, cmd=DATA_MONITOR_UPDATE, Response: response ID=136, " + noDeviceReply}},
            // NOOP has no way to fail.
            {137, false, command(137, "NOOP"), make<CmdNOOP>(),
             {"INFO Command: request ID=137, cmd=NOOP, Response: response ID=137, rsp=OK, type=20"}},
        };

        for (const Row& row : rows) {
            // Adds the request to any failure reported in this round; otherwise all rows would
            // fail at the same source lines and could not be told apart.
            SCOPED_TRACE(row.command);
            if (row.before) row.before();
            // Set after the preparation and before the handler is built, so that what the
            // preparation logs lies ahead of the mark.
            log.mark();
            Session* const on = row.bare ? bare.get() : session.get();
            // The handler lives until the end of the round, and so past the wait below. A
            // background command can therefore still write its completion line while its handler
            // exists.
            const std::unique_ptr<CommandHandler> handler = row.make(on, Command::fromJSON(row.command));
            // For a background command this brings only the immediate answer, with complete=false;
            // the second line follows later. The wait ends at "at least as many" lines, so a
            // surplus line does not run into the time limit but is caught by the exact count
            // further down.
            handler->execute();
            // A background command's completion line comes from its thread.
            ASSERT_TRUE(testing_support::waitUntil(
                [&] { return linesAbout(log.text(), row.id).size() >= row.lines.size(); }, std::chrono::seconds(30)));
            // CommandHandler and SentReplies are unrelated types that meet only in Sent, so a
            // static_cast would not compile. The dynamic_cast finds the other base of the same
            // object, or gives null.
            const SentReplies* const kept = dynamic_cast<const SentReplies*>(handler.get());
            ASSERT_TRUE(kept && !kept->sent.empty());
            // Reads the log afresh, as the lines seen during the wait were not kept.
            const std::vector<std::string> lines = linesAbout(log.text(), row.id);
            // Has to stop the test on a difference, because the loop below uses one index for both
            // lists.
            ASSERT_EQ(lines.size(), row.lines.size());
            for (size_t i = 0; i < lines.size(); ++i) {
                // A copy, since the row is constant and the holes are filled in place.
                std::string expected = row.lines[i];
                // Only the first "{info}" is replaced, so a line may hold one at most. The 6 is
                // the length of the hole, the same as for "{root}" below; "{addr}" is left for
                // matches to deal with.
                const size_t info = expected.find("{info}");
                if (info != std::string::npos) expected.replace(info, 6, infoOf(kept->sent.front()));
                const size_t root = expected.find("{root}");
                // In row 122 "{root}//new" becomes the content folder's path followed by "//new".
                // The double slash is part of the logged text: the parent is "/" and a further one
                // is put before the name.
                if (root != std::string::npos) expected.replace(root, 6, content.path);
                // An EXPECT, so one wrong line does not hide the others: the remaining lines and
                // rows are still checked.
                EXPECT_TRUE(matches(lines[i], expected)) << "\n  logged: " << lines[i] << "\nexpected: " << expected;
            }
        }
        // Removes the failing script that row 118 left behind.
        StatusCodeCmd::setResourceScriptRunner(nullptr);
        // Ends the pool's work while the sessions and settings it was given still exist.
        pool.shutdown();
        // No row ends search 5, so it is closed here, before the manager and the folder it
        // searches go away.
        searches.close();
    });
}

}  // namespace
}  // namespace tov_shared
