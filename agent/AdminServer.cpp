/*
 * Connects the configuration commands to the agent's device, update and response functions, then
 * serves them through a plain and a TLS listener. The commands are installed as process-wide state
 * through static setters, so that must be done before start() lets a request in. Each listener
 * runs on its own thread through a borrowed pointer, and stop() frees the listeners only after
 * joining those threads.
 */
#include "agent/AdminServer.h"

#include <exception>

#include "agent/Desktop.h"
#include "agent/DeviceHost.h"
#include "agent/Launcher.h"
#include "agent/StartupRoutines.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "config/StatusCodeCmd.h"
#include "config/CfgSettings.h"
#include "server/IConfigCommand.h"
#include "server/ProcessCommand.h"
#include "server/SslServer.h"
#include "trigger/RemoteResponse.h"

namespace tov_shared {

namespace {

// An exception leaving a thread's function would terminate the process, so a failing listener is
// logged and only its own thread ends.
void runListener(http::server::ssl_server* listener, const char* name) {
    try {
        listener->run();
    } catch (const std::exception& e) {
        ZLOG_ERROR << name << " listener ended: " << e.what();
    } catch (...) {
        ZLOG_ERROR << name << " listener ended";
    }
}

}  // namespace

namespace {

// A URL that fails to parse gives an empty host, so a bad setting does not abort start-up.
std::string hostOf(const std::string& url) {
    try {
        return URL(url).getHost();
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

void installAdministrationCommands(const CfgSettings& settings) {
    using http::server::IConfigCommand;
    StatusCodeCmd::setServer(hostOf(Launcher::getRedirectURL()));
    StatusCodeCmd::setPki(hostOf(Launcher::getPKIURL()));
    http::server::request_command::setProcessCommand(&http::server::process_command::processCommand);
    IConfigCommand::setCreateDeviceShare([](std::string user, std::string password, std::string domain,
                                            std::string mspId, int32_t security, std::string connectMode) {
        // Stays 0 when no device is created, so the caller gets 0 as the key.
        uint64_t key = 0;
        DeviceAdapter* adapter = createDeviceShare(user, password, domain, mspId, security, connectMode);
        if (adapter) Desktop::registeredKey(adapter, key);
        return key;
    });
    IConfigCommand::setUpdateRequest(&Launcher::update);
    IConfigCommand::setSendRemoteResponse([](User* account, const std::string& url,
                                             const http::server::parameter_map& params, bool get) {
        sendRemoteResponse(account, url, params, get);
    });
    IConfigCommand::setDeviceHost(&DeviceHost::instance());
    http::server::ssl_server::set_key_password(settings.getSslKeyPassword());
}

AdminListeners::AdminListeners() = default;

AdminListeners::~AdminListeners() { stop(); }

void AdminListeners::start(const std::string& binding, const std::string& port, const std::string& sslPort,
                           const std::string& webRoot) {
    ZLOG_INFO << "Launching GUI server: bind=" << binding << ", port=" << port << ", document root=" << webRoot
              << ", ssl=false";
    http_.reset(new http::server::ssl_server(binding, port, webRoot, false, 0));
    ZLOG_INFO << "Starting HTTP GUI detection server";
    ZLOG_INFO << "Launching GUI server: bind=" << binding << ", port=" << sslPort << ", document root=" << webRoot
              << ", ssl=true";
    // If this throws, no thread has started yet, and the destructor's stop() releases the plain
    // listener.
    https_.reset(new http::server::ssl_server(binding, sslPort, webRoot, true, 0));
    ZLOG_INFO << "Starting HTTPs GUI content server";
    // Both threads start once both listeners are built: the plain one needs
    // the TLS port before it serves.
    http_->handler().set_redirect_port(https_->port());
    httpThread = std::thread(runListener, http_.get(), "HTTP");
    httpsThread = std::thread(runListener, https_.get(), "HTTPS");
}

// Must not be called from a listener thread, which would then join itself. A repeated call finds
// null pointers and threads already joined, and does nothing.
void AdminListeners::stop() {
    std::lock_guard<std::mutex> lock(stopMtx);
    // Null when start() never ran or threw before building it.
    if (https_) https_->stop();
    if (http_) http_->stop();
    if (httpsThread.joinable()) httpsThread.join();
    if (httpThread.joinable()) httpThread.join();
    // Only after the joins, because runListener uses the raw pointers until run() returns.
    https_.reset();
    http_.reset();
}

}  // namespace tov_shared
