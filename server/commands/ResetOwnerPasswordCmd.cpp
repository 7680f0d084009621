#include "server/commands/ResetOwnerPasswordCmd.h"

#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"

namespace http {
namespace server {

reply ResetOwnerPasswordCmd::execute(request_handler*, const request&, parameter_map params, std::string& body) {
    const std::string domain = params["device-domain"];
    const std::string password = params["device-password"];
    const std::string deviceId = params["device-id"];
    if (tov_shared::IDeviceHost* host = getDeviceHost())
        host->resetOwnerPassword(deviceId, password, domain, body);
    else
        body = codeAnswer("1011");
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
