/*
 * Checks in a fixed order: the security number, the device and its account, the lock-out, then the
 * password. Only after all of them pass are the settings changed and the device relaunched. A
 * refusal on the way therefore leaves the configuration and the running device alone. Every
 * outcome is sent with status 200, and the JSON body tells success from failure.
 */
#include "server/commands/UpdateShareCmd.h"

#include <memory>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"

namespace http {
namespace server {

reply UpdateShareCmd::execute(request_handler* handler, const request& req, parameter_map params,
                              std::string& body) {
    const std::string deviceId = params["device-id"];
    const std::string password = params["device-password"];
    const std::string securityText = params["security"];
    ZLOG_INFO << "Update share parameters: device-id=" << deviceId << ", device-password=" << "<masked>"
              << ", security=" << securityText;
    // A missing parameter arrives as an empty text, which is refused like any other non-number
    // instead of counting as 0.
    int32_t security = 0;
    std::string failure;
    if (!readInteger("security", securityText, security, failure)) {
        // Read before anything is looked up or changed.
        body = messageAnswer(failure);
        ZLOG_INFO << "Update share json=" << body;
        return reply::stock_reply(200);
    }
    try {
        tov_shared::IDeviceHost* host = getDeviceHost();
        // Without a host the key is 0, the same as for an unknown device. The check on key below
        // thus also guarantees that host is not null at the relaunch.
        const uint64_t key = host ? host->findDevice(deviceId) : 0;
        const std::shared_ptr<tov_shared::CfgShare> account =
            tov_shared::DataHandler::getSettings()->findAccount(deviceId);
        if (key == 0 || !account) {
            body = messageAnswer("Share not found");
        } else if (handler && handler->login_locked_out(req, account->getUser())) {
            body = messageAnswer("User validation failed");
        } else {
            // The new password is tried against the user's system login, not compared with the
            // stored one. The lock-out is asked before this, so a locked-out caller gets no
            // verdict on a guess.
            tov_shared::User user(account->getUser(), password, account->getUserDomain(), false);
            if (!user.isAuthenticated()) {
                body = messageAnswer("User validation failed");
                if (handler) handler->login_failed(req, account->getUser(), "update-share, user= " + account->getUser());
            } else {
                using tov_shared::CfgShare;
                // Both values go into one change. If it throws, the outer catch answers "Unknown
                // error" and the device is not relaunched.
                tov_shared::DataHandler::changeSettings(
                    [&](tov_shared::SettingsChange& change) {
                        change.set(account, &CfgShare::getSecurity, &CfgShare::setSecurity, security);
                        change.set(account, &CfgShare::getUserPassword, &CfgShare::setUserPassword, password);
                    },
                    &user);
                // The thread's identity is put back before the host is asked to relaunch the
                // device.
                tov_shared::User::revertThreadIdentity();
                std::string redirectURL;
                // The settings are already changed here, so a failed start is reported but does
                // not undo them.
                if (!host->relaunchAndAwait(key, "Edit", redirectURL)) {
                    body = messageAnswer("Share failed to start");
                } else {
                    body = redirectAnswer(redirectURL);
                    ZLOG_INFO << "Update share return json: " << body;
                }
            }
        }
    } catch (...) {
        body = messageAnswer("Unknown error");
    }
    ZLOG_INFO << "Update share json=" << body;
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
