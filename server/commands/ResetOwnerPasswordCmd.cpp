/*
 * Passes a password change to the device host and ties it to the login lock-out: check the lock
 * first, try the change, then record a refusal. Each branch puts its answer in body, and the
 * status is 200 in each case.
 */
#include "server/commands/ResetOwnerPasswordCmd.h"

#include <memory>

#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"

namespace http {
namespace server {

reply ResetOwnerPasswordCmd::execute(request_handler* handler, const request& req, parameter_map params,
                                     std::string& body) {
    const std::string domain = params["device-domain"];
    const std::string password = params["device-password"];
    const std::string deviceId = params["device-id"];
    tov_shared::IDeviceHost* host = getDeviceHost();
    // The lock-out counts under the device's account name (its id when none).
    const std::shared_ptr<tov_shared::CfgShare> account = tov_shared::DataHandler::getSettings()->findAccount(deviceId);
    // The same name must serve the lock-out check and login_failed, or failures would be counted
    // under one name and looked up under another.
    const std::string name = account ? account->getUser() : deviceId;
    if (!host) {
        body = codeAnswer("1011");
    } else if (handler && handler->login_locked_out(req, name)) {
        body = codeAnswer("1001");
    } else {
        bool refused = false;
        host->resetOwnerPassword(deviceId, password, domain, body, &refused);
        // Only an outcome the host marks as refused counts towards the lock-out.
        if (refused && handler) handler->login_failed(req, name, "update-password, device-id=" + deviceId);
    }
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
