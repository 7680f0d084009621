// Driver of real_proxy.py beside this file: one real Debian proxy daemon
// (tinyproxy, squid with Basic or Digest, over TLS too, stunnel in front of
// tinyproxy, microsocks, danted) on a free
// loopback port, with its configuration, password files, pid file and logs
// in a private temporary folder. Stopped and reaped when this ends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "../HTTPSocketTestSupport.h"
#include "../TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace tov_shared {
namespace testing_support {

class RealProxy {
public:
    // targetPorts: the ports squid allows CONNECT to (ignored by the others).
    // tlsCert and tlsKey: the proxy listens with TLS (squid kinds,
    // "stunnel-tinyproxy").
    RealProxy(const std::string& kind, const std::string& user, const std::string& password,
              const std::vector<int>& targetPorts = {}, const std::string& tlsCert = "",
              const std::string& tlsKey = "")
        : dir(folder.path) {
        std::vector<std::string> args = {
            std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/real_proxy.py", kind, dir,
            "--user", user, "--password", password};
        if (!tlsCert.empty()) {
            for (const std::string& a : {std::string("--tls-cert"), tlsCert,
                                         std::string("--tls-key"), tlsKey})
                args.push_back(a);
        }
        for (int p : targetPorts) {
            args.push_back("--target-port");
            args.push_back(std::to_string(p));
        }
        process = std::make_unique<PeerProcess>(args);
        port = process->port;
    }
    ~RealProxy() {
        process.reset();  // the script stops and reaps the daemon first
    }
    RealProxy(const RealProxy&) = delete;
    RealProxy& operator=(const RealProxy&) = delete;

    bool ready() const { return port > 0; }
    // Why the daemon did not start (for the test's message).
    std::string failure() const {
        return readAll(dir + "/failure") + readAll(dir + "/daemon.out") + readAll(dir + "/cache.log");
    }
    // The daemon's logs: squid's access log, danted's log, tinyproxy's log,
    // and what it printed.
    std::string log() const {
        std::string text;
        for (const char* name :
             {"access.log", "danted.log", "tinyproxy.log", "stunnel.log", "daemon.out"})
            text += readAll(dir + "/" + name);
        return text;
    }
    // Waits, at most limit, until the logs hold text (squid writes a
    // tunnel's line when the tunnel closes).
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }

private:
    const TempDir folder;

public:
    const std::string dir;
    int port = 0;

private:
    std::unique_ptr<PeerProcess> process;
};

}  // namespace testing_support
}  // namespace tov_shared
