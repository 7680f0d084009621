#include "server/ProcessCommand.h"

#include <boost/algorithm/string/predicate.hpp>

#include "server/IConfigCommand.h"
#include "server/commands/AddCodeCmd.h"
#include "server/commands/ResetOwnerPasswordCmd.h"
#include "server/commands/UpdateShareCmd.h"

namespace http {
namespace server {

namespace {

template <typename Command>
reply run(request_handler* handler, const request& req, const parameter_map& params, std::string& body) {
    Command command;
    return command.execute(handler, req, params, body);
}

}  // namespace

reply process_command::processCommand(request_handler* handler, const request& req, parameter_map params,
                                      std::string& body) {
    const std::string cmd = params["cmd"];
    if (boost::algorithm::iequals(cmd, "add")) return run<AddCodeCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "update")) {
        reply scratch;
        if (!handler || !handler->authorize(req, scratch, "update")) return IConfigCommand::userValidationFailed(body);
        IConfigCommand::runUpdateRequest();
        return reply::stock_reply(200);
    }
    if (boost::algorithm::iequals(cmd, "update-password"))
        return run<ResetOwnerPasswordCmd>(handler, req, params, body);
    if (boost::algorithm::iequals(cmd, "update-share")) return run<UpdateShareCmd>(handler, req, params, body);
    // Also "set-global", "set-proxy", "set-antivirus", "get-antivirus-list",
    // "status", "submit-logs" and "restart" until their commands are built.
    body.clear();
    return reply::stock_reply(501);
}

}  // namespace server
}  // namespace http
