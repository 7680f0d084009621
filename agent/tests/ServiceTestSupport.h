// Test support for the device and start-up tests: private temporary folders,
// a certificate for 127.0.0.1 made by the openssl tool, the environment
// endpoint peer (peer/env_server.py), and the agent program run by a shell
// inside fresh network and mount namespaces.
#pragma once

#include <cstdlib>

#include <sched.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/tests/AgentProcess.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/suite/TestPaths.h"
#include "tests/peer/ServiceDouble.h"

namespace agent_test {

using tov_shared::testing_support::waitUntil;

// Runs a program with a fixed argument vector; its exit status, -1 when it
// could not be run.
inline int runProgram(const std::vector<std::string>& words) { return service_double::run(words); }

// A self-signed certificate whose subject names the address 127.0.0.1.
using LoopbackCertificate = service_double::Certificate;

inline std::string peerScript() { return std::string(TEST_SOURCE_DIR) + "/peer/env_server.py"; }

// The environment endpoint on a loopback port of the calling namespace.
class EnvironmentPeer {
public:
    EnvironmentPeer(const TempDir& dir, const LoopbackCertificate& certificate, int status,
                    const std::string& body)
        : log(dir.file("requests.log")), portFile(dir.file("peer.port")),
          process({"python3", peerScript(), "--cert", certificate.cert, "--key", certificate.key, "--log", log,
                   "--port-file", portFile, "--status", std::to_string(status), "--body", body}) {
        waitUntil([&] { return readText(portFile).rfind("PORT ", 0) == 0 || !process.running(); },
                  std::chrono::seconds(30));
        const std::string text = readText(portFile);
        if (text.rfind("PORT ", 0) == 0) port = std::stoi(text.substr(5));
        if (port == 0) throw std::runtime_error("the peer did not report its port");
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string requests() const { return readText(log); }

    std::string log;
    std::string portFile;
    ChildProcess process;
    int port = 0;
};

// Exit status of the agent's start when the namespaces (mounts among them)
// were refused.
const int MOUNT_REFUSED = tov_shared::testing_support::CHILD_NAMESPACE_REFUSED;

// The agent started by "/bin/sh -c <script>" in new network and mount
// namespaces (mounts made private first, so nothing reaches the machine's;
// loopback up). The script ends with exec "$AGENT" ...; AGENT names the
// installed program. Output of the script and the agent goes to agent.out in
// the installation; what the script starts in the background ends with the
// process group.
class NamespacedAgent : public ChildProcess {
public:
    NamespacedAgent(const AgentInstall& install, const std::string& script,
                    const std::vector<std::string>& extraEnv = {})
        : ChildProcess({"/bin/sh", "-c", script}, options(install, extraEnv)) {}

    // Whether the agent never started because the namespaces were refused.
    bool mountRefused() {
        const int status = running() ? -1 : waitExit(std::chrono::milliseconds(0));
        return status != -1 && exitStatusOf(status) == MOUNT_REFUSED;
    }

private:
    static ChildOptions options(const AgentInstall& install, const std::vector<std::string>& extraEnv) {
        ChildOptions o;
        o.outputPath = install.path("agent.out");
        o.clearEnvironment = true;
        o.env = {"AGENT=" + install.exe, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
        // The sanitizer run's options reach the agent it starts.
        if (const char* tsan = std::getenv("TSAN_OPTIONS")) o.env.push_back(std::string("TSAN_OPTIONS=") + tsan);
        o.namespaces = CLONE_NEWNET | CLONE_NEWNS;
        return o;
    }
};

}  // namespace agent_test
