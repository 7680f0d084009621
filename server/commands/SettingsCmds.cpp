/*
 * Stores the agent's general settings and its proxy on behalf of an administrator. Both requests
 * parse their values into locals and then write through one changeSettings call, so an unreadable
 * value leaves the stored settings alone. They treat absent parameters differently: the general
 * request keeps what is stored, while the proxy request builds a whole new record in which only
 * the port falls back to the stored one. After a proxy is saved it is passed to HTTPSocket, and
 * then the host is told to relaunch.
 */
#include "server/commands/SettingsCmds.h"

#include <boost/algorithm/string/predicate.hpp>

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

namespace {

// The type names the configuration file and the status reply use.
bool isProxyTypeName(const std::string& text) {
    // Compares against the names of types 0 to 4, ignoring case. A type added beyond 4 is refused
    // until this bound grows with it.
    for (int32_t type = 0; type <= 4; ++type)
        if (boost::algorithm::iequals(text, tov_shared::ProxySettings::typeToString(type))) return true;
    return false;
}

bool readPort(const std::string& text, int32_t& port, std::string& failure) {
    int32_t value = 0;
    if (!IConfigCommand::readInteger("port", text, value, failure)) return false;
    // "0" and "65536" are readable integers but fail here, while "1" and "65535" pass. port is
    // assigned only after both tests, so the caller's stored port survives a failure.
    if (value < 1 || value > 65535) {
        failure = "port: '" + text + "' is not a port number";
        return false;
    }
    port = value;
    return true;
}

}  // namespace

reply SetGlobalCmd::execute(request_handler* handler, const request& req, parameter_map params, std::string& body) {
    if (!isAdministrator(handler, req, "set-global")) return userValidationFailed(body);
    using tov_shared::CfgSettings;
    // Presence has to be noted before the values are read, because params[...] inserts a missing
    // name and count would then find it. This is what lets a domain sent empty clear the stored
    // one while an absent domain leaves it alone.
    const bool hasDomain = params.count("default-domain") != 0;
    const bool hasOverride = params.count("host-override") != 0;
    const std::string domain = params["default-domain"];
    const std::string override = params["host-override"];
    const std::string network = params["network-enabled"];
    bool networkEnabled = false;
    std::string failure;
    // An empty flag means no change here, unlike in set-proxy, where it means false.
    if (!network.empty() && !readFlag("network-enabled", network, networkEnabled, failure))
        return unreadableValue(body, failure);
    const std::string scheme = params["scheme"];
    try {
        tov_shared::DataHandler::changeSettings([&](tov_shared::SettingsChange& change) {
            if (hasDomain) change.set(&CfgSettings::getDefaultDomain, &CfgSettings::setDefaultDomain, domain);
            if (hasOverride) change.set(&CfgSettings::getHostOverride, &CfgSettings::setHostOverride, override);
            if (!network.empty()) {
                change.set(&CfgSettings::getNetworkEnabled, &CfgSettings::setNetworkEnabled, networkEnabled);
            }
            if (!scheme.empty()) change.set(&CfgSettings::getScheme, &CfgSettings::setScheme, scheme);
        });
    } catch (const tov_shared::settings_write_exception& e) {
        // A failed save is answered with plain text and status 500, not with a JSON result. Other
        // exceptions are not caught here and go on to the caller.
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
    const std::string localText = params["local"];
    const std::string detectText = params["detect"];
    // Every value is read before any setting changes; one that cannot be
    // read fails the whole command. Empty ones keep their meaning: no type
    // is no proxy, no port the stored one, no flag false.
    std::string failure;
    int32_t port = settings->getProxyPort();
    bool local = false;
    bool detect = false;
    // An unknown type is refused here, before typeFromString sees it. The empty type passes, as it
    // stands for no proxy.
    if (!type.empty() && !isProxyTypeName(type)) failure = "type: '" + type + "' is not a proxy type";
    if (failure.empty() && !portText.empty() && !readPort(portText, port, failure))
        ZLOG_WARNING << "Error in proxy port setting: port=" << portText;
    if (failure.empty() && !localText.empty()) readFlag("local", localText, local, failure);
    if (failure.empty() && !detectText.empty()) readFlag("detect", detectText, detect, failure);
    if (!failure.empty()) {
        body = messageAnswer(failure);
        ZLOG_INFO << "Set proxy json=" << body;
        return reply::stock_reply(200);
    }
    // The password is replaced by a fixed text so that it does not reach the log; keep it so when
    // adding fields.
    ZLOG_INFO << "Set proxy parameters:" << " type=" << type << ", user=" << user << ", password=" << "<masked>"
              << ", server=" << server << ", port=" << port << ", local=" << (local ? 1 : 0)
              << ", detect=" << (detect ? 1 : 0);
    try {
        // The record starts fresh instead of from the stored proxy, so a request that omits the
        // user, password or server stores them empty. A client changing one field has to send the
        // others again.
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
        // Must follow the save, since it reads the proxy back from the settings. When the save
        // throws, this step is skipped and HTTPSocket is not given the new proxy.
        tov_shared::HTTPSocket::setProxySettings(settings->getProxySettings());
        body = "{ \"result\":true }";
        // Without a host the proxy is still stored and the answer is still a success. An exception
        // from relaunchAll turns the answer into an error although the new proxy is already saved.
        if (tov_shared::IDeviceHost* host = getDeviceHost()) host->relaunchAll();
    } catch (...) {
        body = messageAnswer("Unknown error");
    }
    ZLOG_INFO << "Set proxy json=" << body;
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
