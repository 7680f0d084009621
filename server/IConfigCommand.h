// Base of the administration server's configuration commands: the calling
// contract, the three callbacks start-up installs (device creation, update
// request, remote-response sender), the device host through which commands
// reach the devices, the shared error replies and parameter parsing.
// Commands hold no state of their own; what outlives a request is static.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/IConfigCommand.h"
#include "server/Reply.h"
#include "server/Request.h"
#include "server/RequestHandler.h"

namespace tov_shared {
class IDeviceHost;
class User;
}  // namespace tov_shared

namespace http {
namespace server {

class IConfigCommand : public tov_shared::IConfigCommand {
public:
    // (user, password, domain, mspId, security, connectMode): the new
    // device's registry key, 0 for none.
    using CreateDeviceShare = std::function<uint64_t(std::string, std::string, std::string, std::string,
                                                     int32_t, std::string)>;
    using UpdateRequest = std::function<void(bool forced, bool delay)>;
    // (account or null, url, parameters, as a GET): reports an outcome to a
    // URL the service named and returns at once; the agent installs the
    // service connection's sender.
    using SendRemoteResponse =
        std::function<void(tov_shared::User*, const std::string&, const parameter_map&, bool)>;

    ~IConfigCommand() override = default;

    // body receives the JSON answer; the reply's status is the command's.
    virtual reply execute(request_handler* handler, const request& req, parameter_map params,
                          std::string& body) = 0;

    // Start-up, before the listeners run; read without a lock afterwards.
    static void setCreateDeviceShare(CreateDeviceShare callback);
    static void setUpdateRequest(UpdateRequest callback);
    static void setSendRemoteResponse(SendRemoteResponse callback);
    static void setDeviceHost(tov_shared::IDeviceHost* host);
    static tov_shared::IDeviceHost* getDeviceHost();

    static uint64_t runCreateDeviceShare(const std::string& user, const std::string& password,
                                         const std::string& domain, const std::string& mspId, int32_t security,
                                         const std::string& connectMode);
    // Calls the update callback (false, false); without one the agent ends
    // with -1.
    static void runUpdateRequest();

    static reply userValidationFailed(std::string& body);
    // The request's Basic credentials name a local administrator; a
    // challenge the check prepares is dropped.
    static bool isAdministrator(request_handler* handler, const request& req, const std::string& document);
    static reply authorizationFailed(std::string& body);

    // Decimal digits with an optional sign, nothing else, within 32 bits;
    // throws std::invalid_argument otherwise.
    static int32_t parseInteger(const std::string& text);
    static bool parseBoolean(const std::string& text);

    // Reading a value that was given: false, with failure naming the
    // parameter and the value ("port: '31x8' is not an integer"), when it
    // cannot be read. A flag is "true" or "false", ignoring case.
    static bool readInteger(const std::string& name, const std::string& text, int32_t& value,
                            std::string& failure);
    static bool readFlag(const std::string& name, const std::string& text, bool& value, std::string& failure);
    // 400 with the text of an unreadable value, for a command whose answers
    // have no failure form of their own; nothing was changed.
    static reply unreadableValue(std::string& body, const std::string& failure);

    // Hands the response to the installed sender; without one nothing is
    // sent and a warning is logged.
    static void sendRemoteResponse(tov_shared::User* account, const std::string& url, const parameter_map& params,
                                   bool get);

    // Whether url is https and its host is, or lies below, the host of one
    // of the agent's service URLs (defaults, debug URLs and overrides).
    static bool isServiceURL(const std::string& url);

private:
    static CreateDeviceShare createDeviceShare;
    static UpdateRequest updateRequest;
    static SendRemoteResponse remoteResponse;
    static std::atomic<tov_shared::IDeviceHost*> deviceHost;
};

}  // namespace server
}  // namespace http
