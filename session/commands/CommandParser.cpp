/*
 * Turns a command code into a handler object and runs it. processCommand times dispatchCommand,
 * which passes editing codes through checkWritable, asks parseCommand for a handler and executes
 * it. The handler lives for that one execute call and is freed when dispatchCommand returns.
 */
#include "session/commands/CommandParser.h"

#include <map>

#include "common/TimeTools.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "session/Session.h"
#include "session/commands/CmdAccount.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdGetChildren.h"
#include "session/commands/CmdGetInfo.h"
#include "session/commands/CmdGetResource.h"
#include "session/commands/CmdGetRevisionList.h"
#include "session/commands/CmdGetShareInfo.h"
#include "session/commands/CmdNOOP.h"
#include "session/commands/CommandHandler.h"

namespace tov_shared {

namespace {

using Factory = std::unique_ptr<CommandHandler> (*)(Session*, const Command&);

// Gives the table plain function pointers of one common type; Handler needs a constructor taking
// the session and the command.
template <typename Handler>
std::unique_ptr<CommandHandler> build(Session* session, const Command& command) {
    return std::make_unique<Handler>(session, command);
}

// Command code to handler. Codes not listed answer as unknown codes do.
const std::map<int32_t, Factory>& handlers() {
    // Built on the first call; the language guarantees a single initialisation even with
    // concurrent callers, and later lookups read a const map without a lock. Codes must be
    // distinct, as a duplicate key would be dropped silently.
    static const std::map<int32_t, Factory> table = {
        {sGET_CHILDREN.code, &build<CmdGetChildren>},
        {sGET_INFO.code, &build<CmdGetInfo>},
        {sGET_RESOURCE.code, &build<CmdGetResource>},
        {sADD_RESOURCE.code, &build<CmdAddResource>},
        {sGET_REVISION_LIST.code, &build<CmdGetRevisionList>},
        {sGET_SHARE_INFO.code, &build<CmdGetShareInfo>},
        {scNOOP.code, &build<CmdNOOP>},
        {sGET_AUTHENTICATE.code, &build<CmdGetAuthenticate>},
        {sSET_PASSWORD.code, &build<CmdSetPassword>},
        {sRESOURCE_AUTHORIZE.code, &build<CmdGetResourceAuthorize>},
        {sSEARCH_START.code, &build<CmdSearchStart>},
        {sSEARCH_UPDATE.code, &build<CmdSearchUpdate>},
    };
    return table;
}

}  // namespace

// A closed range test, which relies on the editing codes being contiguous: with bounds 10 and 15,
// code 12 is an editing code and 16 is not.
bool isEditingCode(int32_t code) { return code >= sADD_RESOURCE.code && code <= sMOVE_RESOURCE.code; }

std::unique_ptr<CommandHandler> parseCommand(Session* session, const Command& command) {
    const auto found = handlers().find(command.getCmd().code);
    if (found == handlers().end()) return nullptr;
    return found->second(session, command);
}

bool checkWritable(Session* session, const Command& command) {
    if (DataHandler::getSettings()->getAllowEdit()) return true;
    ZLOG_WARNING << "Invalid command received in read-only environment: " << command;
    // The session must not be null here: the reply goes to it without the check that the handlers'
    // send makes.
    session->sendResponse(
        Response(EXCEPTION, command.getRequestID(), "Invalid command for read-only environment"));
    return false;
}

void dispatchCommand(Session* session, const Command& command) {
    // Comes before the lookup, so with editing disabled an editing code gets the read-only answer
    // even if the table has no entry for it.
    if (isEditingCode(command.getCmd().code) && !checkWritable(session, command)) return;
    std::unique_ptr<CommandHandler> handler = parseCommand(session, command);
    if (!handler) {
        ZLOG_WARNING << "Unknown command received: " << command;
        session->sendResponse(Response(INVALID_COMMAND, command.getRequestID(), "Unknown command",
                                       ERROR_TYPE_INVALID_COMMAND));
        return;
    }
    handler->execute();
}

void processCommand(Session* session, const Command& command) {
    const int64_t started = TimeTools::nowMillis();
    dispatchCommand(session, command);
    const int64_t took = TimeTools::nowMillis() - started;
    // Dividing by 1000.0 keeps the fraction, so 1250 ms is logged as 1.25 seconds. An exception
    // from the handler skips this line.
    ZLOG_TRACE << "Request completed in " << took / 1000.0 << " seconds, cmd=" << command;
}

}  // namespace tov_shared
