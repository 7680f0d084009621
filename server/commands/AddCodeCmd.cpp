#include "server/commands/AddCodeCmd.h"

#include "common/ZLog.h"
#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"

namespace http {
namespace server {

namespace {

const char* const CODE_INVALID_USER = "1001";

}  // namespace

reply AddCodeCmd::execute(request_handler* handler, const request& req, parameter_map params, std::string& body) {
    const std::string securityText = params["security"];
    int32_t security = 0;
    std::string failure;
    // The answers of a pairing carry codes only: an unreadable value is a
    // bad request, and nothing is paired or reported.
    if (!securityText.empty() && !readInteger("security", securityText, security, failure))
        return unreadableValue(body, failure);
    const std::string code = params["code"];
    const std::string mspId = params["mspId"];
    const std::string domain = params["user-domain"];
    const std::string password = params["user-password"];
    const std::string user = params["user"];

    std::string deviceId;
    tov_shared::IDeviceHost* host = getDeviceHost();
    if (host && !(handler && handler->login_locked_out(req, user))) {
        bool refused = false;
        deviceId = host->addDevice(user, password, domain, mspId, code, security, "New", body, &refused);
        if (refused && handler) handler->login_failed(req, user, "add, user= " + user);
    } else {
        body = codeAnswer(CODE_INVALID_USER);
    }

    const parameter_map response = {{"status", body}, {"CID", deviceId}};
    const std::string url = params["responseUrl"];
    // Only the service's own hosts learn the outcome of a pairing.
    if (url.empty() || isServiceURL(url))
        sendRemoteResponse(nullptr, url, response, true);
    else
        ZLOG_WARNING << "Remote response not sent to a URL outside the service: " << url;
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
