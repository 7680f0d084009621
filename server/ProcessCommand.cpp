/*
 * Maps the "cmd" parameter to a command type, builds a fresh object of it for the request and
 * returns its reply, with the answer text left in body. The update command has no such object: it
 * is authorised here and then handed to the callback held by IConfigCommand. Names are compared
 * whole, so "update" does not catch "update-share" and the order of the tests does not matter.
 */
#include "server/ProcessCommand.h"

#include <boost/algorithm/string/predicate.hpp>

#include "server/IConfigCommand.h"
#include "server/commands/AddCodeCmd.h"
#include "server/commands/AntivirusCmds.h"
#include "server/commands/ResetOwnerPasswordCmd.h"
#include "server/commands/RestartCmd.h"
#include "server/commands/SettingsCmds.h"
#include "server/commands/StatusCodeCmd.h"
#include "server/commands/SubmitLogCmd.h"
#include "server/commands/UpdateShareCmd.h"

namespace http {
namespace server {

namespace {

// The command lives only for this call, so nothing kept in its members reaches a later request. It
// gets its own copy of params, as execute takes them by value.
template <typename Command>
reply run(request_handler* handler, const request& req, const parameter_map& params, std::string& body) {
    Command command;
    return command.execute(handler, req, params, body);
}

}  // namespace

reply process_command::processCommand(request_handler* handler, const request& req, parameter_map params,
                                      std::string& body) {
    // operator[] inserts an empty entry when "cmd" is absent, which needs the by-value map and
    // leads to the "No command given" answer.
    const std::string cmd = params["cmd"];
    if (boost::algorithm::iequals(cmd, "add")) return run<AddCodeCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "update")) {
        reply scratch;
        // Authorisation comes before the callback, and a null handler is refused like a failed
        // login. The reply prepared in scratch is replaced by the plain 401.
        if (!handler || !handler->authorize(req, scratch, "update")) return IConfigCommand::userValidationFailed(body);
        IConfigCommand::runUpdateRequest();
        // Reached only if the update callback returned; body is left as the caller passed it.
        return reply::stock_reply(200);
    }
    if (boost::algorithm::iequals(cmd, "update-password"))
        return run<ResetOwnerPasswordCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "update-share")) return run<UpdateShareCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "set-global")) return run<SetGlobalCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "set-proxy")) return run<SetProxyCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "set-antivirus")) return run<SetAntivirusCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "get-antivirus-list"))
        return run<GetAntivirusListCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "status")) return run<StatusCodeCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "submit-logs")) return run<SubmitLogCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "restart")) return run<RestartCmd>(handler, req, params, body);
    body = cmd.empty() ? "No command given" : "Unknown command: " + cmd;
    return reply::stock_reply(501);
}

}  // namespace server
}  // namespace http
