#include "server/commands/SettingsCmds.h"


#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"

namespace http {
namespace server {

reply SetGlobalCmd::execute(request_handler* handler, const request& req, parameter_map params, std::string& body) {
    if (!isAdministrator(handler, req, "set-global")) return userValidationFailed(body);
    tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
    const bool hasDomain = params.count("default-domain") != 0;
    const bool hasOverride = params.count("host-override") != 0;
    if (hasDomain) settings->setDefaultDomain(params["default-domain"]);
    if (hasOverride) settings->setHostOverride(params["host-override"]);
    const std::string network = params["network-enabled"];
    if (!network.empty()) settings->setNetworkEnabled(parseBoolean(network));
    const std::string scheme = params["scheme"];
    if (!scheme.empty()) settings->setScheme(scheme);
    tov_shared::DataHandler::writeSettings(nullptr);
    body = "{ \"result\":true, \"restart\":false }";
    return reply::stock_reply(200);
}

reply SetProxyCmd::execute(request_handler* handler, const request& req, parameter_map params, std::string& body) {
    if (!isAdministrator(handler, req, "set-proxy")) return userValidationFailed(body);
    tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
    const std::string type = params["type"];
    const std::string user = params["user"];
    const std::string password = params["password"];
    const std::string server = params["server"];
    const std::string portText = params["port"];
    int32_t port = settings->getProxyPort();
    try {
        port = parseInteger(portText);
    } catch (const std::exception&) {
        ZLOG_WARNING << "Error in proxy port setting: port=" << portText;
    }
    const bool local = parseBoolean(params["local"]);
    const bool detect = parseBoolean(params["detect"]);
    ZLOG_INFO << "Set proxy parameters:" << " type=" << type << ", user=" << user << ", password=" << "<masked>"
              << ", server=" << server << ", port=" << port << ", local=" << (local ? 1 : 0)
              << ", detect=" << (detect ? 1 : 0);
    try {
        settings->setProxyType(tov_shared::ProxySettings::typeFromString(type));
        settings->setProxyUser(user);
        settings->setProxyPassword(password);
        settings->setProxyServer(server);
        settings->setProxyPort(port);
        settings->setProxyLocal(local);
        settings->setProxyDetect(detect);
        tov_shared::DataHandler::writeSettings(nullptr);
        tov_shared::HTTPSocket::setProxySettings(settings->getProxySettings());
        body = "{ \"result\":true }";
        if (tov_shared::IDeviceHost* host = getDeviceHost()) host->relaunchAll();
    } catch (...) {
        body = messageAnswer("Unknown error");
    }
    ZLOG_INFO << "Set proxy json=" << body;
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
