// "update-share": changes the stored password and security flags of a
// device's account, after the account's user authenticated with the new
// password, and restarts the device.
#pragma once

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class UpdateShareCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

}  // namespace server
}  // namespace http
