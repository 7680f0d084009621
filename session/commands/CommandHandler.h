// Base of the command handlers: one handler serves one command, with the
// session it came on and a copy of the command. Handlers answer either
// directly (building the reply themselves) or through iterate, the common
// road of the commands that act on one virtual path: resolve it, run the
// callback, and turn the callback's reply or failure into one response.
#pragma once

#include <string>

#include "shared/lightAPI/Command.h"
#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/Response.h"
#include "shared/resource/IResourceListener.h"
#include "shared/resource/TransferLocation.h"

namespace tov_shared {

class Session;
class User;

class CommandHandler {
public:
    CommandHandler(Session* session, const Command& command) : session(session), command(command) {}
    virtual ~CommandHandler() = default;
    CommandHandler(const CommandHandler&) = default;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // Logs the command and the failure, then replies with status, the
    // command's request id, the text and the error type.
    virtual void sendError(const Rsp& status, const std::string& message, const ErrorType& type);
    // Logs the command and the response, then sends it.
    virtual void sendResponse(const Response& response);
    // The command's work on the path iterate resolved. The base replies
    // EXCEPTION "CommandHandler::iterateCallback not overriddden".
    virtual Response iterateCallback();
    // The command's entry point.
    virtual void execute() = 0;

protected:
    // Hands a copy to the session; its result is not needed. Virtual so that
    // a test can take the replies instead.
    virtual void send(const Response& response);
    // A direct reply: logs the command's and the response's printer forms,
    // then sends it.
    void sendDirect(const Response& response);
    // Resolves path (for reading unless the handler says it writes), runs
    // iterateCallback with the account's identity (on a mounted share too:
    // the mount's files are the account's), returns the thread to that
    // identity on every way out, and sends the reply or the failure mapped to
    // its error type.
    void iterate(const std::string& path);
    // The resource handler's description of path, without character-set
    // detection and with share roots matched.
    LightResourceInfo getVirtualInfo(const std::string& path);
    // How iterate resolves the path: handlers that change content say Write.
    virtual PathAccess pathAccess() const { return PathAccess::Read; }

    IResourceListener* resources() const;
    // The account iterate switches back to: the device's, unless the
    // handler carries an account of its own.
    virtual User* account() const;

    Session* const session;
    const Command command;
    // Where iterate's path led, filled before the callback runs.
    TransferLocation resolved;
};

}  // namespace tov_shared
