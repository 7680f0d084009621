// The agent's side of the local administration server: the command hook,
// the configuration commands' callbacks and device host, and the two
// listeners (HTTP on the configured port, HTTPS on the TLS port), each run
// on a thread of its own and stopped, HTTPS first, before the threads are
// joined.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace http {
namespace server {
class ssl_server;
}
}  // namespace http

namespace tov_shared {

class CfgSettings;

// Start-up, before the listeners: hook, callbacks, device host, key password.
void installAdministrationCommands(const CfgSettings& settings);

class AdminListeners {
public:
    AdminListeners();
    ~AdminListeners();
    AdminListeners(const AdminListeners&) = delete;
    AdminListeners& operator=(const AdminListeners&) = delete;

    // Builds and runs both listeners; throws when one cannot be built.
    void start(const std::string& binding, const std::string& port, const std::string& sslPort,
               const std::string& webRoot);
    // Stops HTTPS, then HTTP, and joins their threads. A second call waits
    // for the first.
    void stop();

private:
    std::unique_ptr<http::server::ssl_server> http_;
    std::unique_ptr<http::server::ssl_server> https_;
    std::thread httpThread;
    std::thread httpsThread;
    std::mutex stopMtx;
};

}  // namespace tov_shared
