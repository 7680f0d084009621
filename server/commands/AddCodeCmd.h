// "add": pairs a new device for a local account with an activation code and
// reports the outcome to the service's response URL.
#pragma once

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class AddCodeCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

}  // namespace server
}  // namespace http
