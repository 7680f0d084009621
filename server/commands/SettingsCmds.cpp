#include "server/commands/SettingsCmds.h"


#include "common/Exceptions.h"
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
    const std::string oldDomain = settings->getDefaultDomain();
    const std::string oldOverride = settings->getHostOverride();
    const bool oldNetwork = settings->getNetworkEnabled();
    const std::string oldScheme = settings->getScheme();
    const bool hasDomain = params.count("default-domain") != 0;
    const bool hasOverride = params.count("host-override") != 0;
    if (hasDomain) settings->setDefaultDomain(params["default-domain"]);
    if (hasOverride) settings->setHostOverride(params["host-override"]);
    const std::string network = params["network-enabled"];
    if (!network.empty()) settings->setNetworkEnabled(parseBoolean(network));
    const std::string scheme = params["scheme"];
    if (!scheme.empty()) settings->setScheme(scheme);
    try {
        tov_shared::DataHandler::writeSettings(nullptr);
    } catch (const tov_shared::settings_write_exception& e) {
        // What runs stays what the file holds.
        settings->setDefaultDomain(oldDomain);
        settings->setHostOverride(oldOverride);
        settings->setNetworkEnabled(oldNetwork);
        settings->setScheme(oldScheme);
        body = std::string("The settings could not be saved: ") + e.what();
        return reply::stock_reply(500);
    }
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
    const tov_shared::ProxySettings old = settings->getProxySettings();
    try {
        settings->setProxyType(tov_shared::ProxySettings::typeFromString(type));
        settings->setProxyUser(user);
        settings->setProxyPassword(password);
        settings->setProxyServer(server);
        settings->setProxyPort(port);
        settings->setProxyLocal(local);
        settings->setProxyDetect(detect);
        try {
            tov_shared::DataHandler::writeSettings(nullptr);
        } catch (const tov_shared::settings_write_exception&) {
            // What runs stays what the file holds.
            settings->setProxyType(old.getType());
            settings->setProxyUser(old.getUser());
            settings->setProxyPassword(old.getPassword());
            settings->setProxyServer(old.getHost());
            settings->setProxyPort(old.getPort());
            settings->setProxyLocal(old.isLocal());
            settings->setProxyDetect(old.isDetect());
            throw;
        }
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
