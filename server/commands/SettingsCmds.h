// "set-global" (default domain, host override, network browsing, scheme) and
// "set-proxy" (the outgoing proxy, installed for every HTTP client, then
// every device restarted). Both save the configuration file and demand
// administrator credentials.
#pragma once

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class SetGlobalCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

class SetProxyCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

}  // namespace server
}  // namespace http
