// "status": one JSON object describing the agent for the local web page:
// version and build, the servers, the switches, the antivirus and proxy
// settings and the storage figures, with the owner of an optional device.
// Without administrator credentials the owner and the settings texts that
// name commands, hosts and users are left out or sent empty.
#pragma once

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class StatusCodeCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

}  // namespace server
}  // namespace http
