// The command dispatcher that start-up installs as the request handler's
// command hook: the "cmd" parameter (letter case ignored) picks the
// configuration command.
#pragma once

#include <string>

#include "server/Reply.h"
#include "server/Request.h"
#include "server/RequestHandler.h"

namespace http {
namespace server {

class process_command {
public:
    static reply processCommand(request_handler* handler, const request& req, parameter_map params,
                                std::string& body);
};

}  // namespace server
}  // namespace http
