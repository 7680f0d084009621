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
    using tov_shared::CfgSettings;
    const bool hasDomain = params.count("default-domain") != 0;
    const bool hasOverride = params.count("host-override") != 0;
    const std::string domain = params["default-domain"];
    const std::string override = params["host-override"];
    const std::string network = params["network-enabled"];
    const std::string scheme = params["scheme"];
    try {
        tov_shared::DataHandler::changeSettings([&](tov_shared::SettingsChange& change) {
            if (hasDomain) change.set(&CfgSettings::getDefaultDomain, &CfgSettings::setDefaultDomain, domain);
            if (hasOverride) change.set(&CfgSettings::getHostOverride, &CfgSettings::setHostOverride, override);
            if (!network.empty()) {
                change.set(&CfgSettings::getNetworkEnabled, &CfgSettings::setNetworkEnabled, parseBoolean(network));
            }
            if (!scheme.empty()) change.set(&CfgSettings::getScheme, &CfgSettings::setScheme, scheme);
        });
    } catch (const tov_shared::settings_write_exception& e) {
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
    try {
        tov_shared::ProxySettings proxy;
        proxy.setType(tov_shared::ProxySettings::typeFromString(type));
        proxy.setUser(user);
        proxy.setPassword(password);
        proxy.setHost(server);
        proxy.setPort(port);
        proxy.setLocal(local);
        proxy.setDetect(detect);
        // One record: a reader sees the old proxy or the new, never a mix.
        tov_shared::DataHandler::changeSettings([&](tov_shared::SettingsChange& change) {
            change.set(&tov_shared::CfgSettings::getProxySettings, &tov_shared::CfgSettings::setProxySettings,
                       proxy);
        });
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
