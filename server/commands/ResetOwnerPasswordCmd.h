// "update-password": changes the stored password (and domain) of a device's
// owner account and restarts the device.
#pragma once

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class ResetOwnerPasswordCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

}  // namespace server
}  // namespace http
