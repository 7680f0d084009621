// Test support for the device and start-up tests: private temporary folders,
// a certificate for 127.0.0.1 made by the openssl tool, the environment
// endpoint peer (peer/env_server.py), and the agent program run by a shell
// inside fresh network and mount namespaces.
#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/AgentProcess.h"
#include "tests/peer/ServiceDouble.h"

namespace agent_test {

// The same private folder as the service double's tests use.
using service_double::TempDir;

// Runs a program with a fixed argument vector; its exit status, -1 when it
// could not be run.
inline int runProgram(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate whose subject names the address 127.0.0.1.
struct LoopbackCertificate {
    explicit LoopbackCertificate(const TempDir& dir) : cert(dir.file("cert.pem")), key(dir.file("key.pem")) {
        const int status = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                       "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                                       "-addext", "subjectAltName=IP:127.0.0.1"});
        if (status != 0) throw std::runtime_error("openssl could not make a certificate");
    }
    std::string cert;
    std::string key;
};

inline std::string peerScript() { return std::string(TEST_SOURCE_DIR) + "/peer/env_server.py"; }

// The environment endpoint on a loopback port of the calling namespace.
class EnvironmentPeer {
public:
    EnvironmentPeer(const TempDir& dir, const LoopbackCertificate& certificate, int status,
                    const std::string& body)
        : log(dir.file("requests.log")), portFile(dir.file("peer.port")) {
        const std::vector<std::string> words{"python3", peerScript(), "--cert", certificate.cert,
                                             "--key", certificate.key, "--log", log, "--port-file",
                                             portFile, "--status", std::to_string(status), "--body", body};
        std::vector<char*> argv;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the peer");
        for (int i = 0; i < 200 && port == 0; ++i) {
            const std::string text = readText(portFile);
            if (text.rfind("PORT ", 0) == 0) port = std::stoi(text.substr(5));
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (port == 0) throw std::runtime_error("the peer did not report its port");
    }
    ~EnvironmentPeer() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    EnvironmentPeer(const EnvironmentPeer&) = delete;
    EnvironmentPeer& operator=(const EnvironmentPeer&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string requests() const { return readText(log); }

    std::string log;
    std::string portFile;
    pid_t pid = -1;
    int port = 0;
};

// Exit status of the namespace script when a mount was refused.
const int MOUNT_REFUSED = 77;

// The agent started by "/bin/sh -c <script>" in new network and mount
// namespaces (mounts made private first, so nothing reaches the machine's).
// The script ends with exec "$AGENT" ...; AGENT names the installed program.
// Output of the script and the agent goes to agent.out in the installation.
class NamespacedAgent {
public:
    NamespacedAgent(const AgentInstall& install, const std::string& script,
                    const std::vector<std::string>& extraEnv = {})
        : outputPath(install.path("agent.out")) {
        std::vector<std::string> env{"AGENT=" + install.exe, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string full = "mount --make-rprivate / || exit " + std::to_string(MOUNT_REFUSED) + "\n" +
                                 "ip link set lo up || exit 78\n" + script;
        const char* argv[] = {"/bin/sh", "-c", full.c_str(), nullptr};
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) throw std::runtime_error("cannot create " + outputPath);
        pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(MOUNT_REFUSED);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], const_cast<char**>(argv), envp.data());
            ::_exit(127);
        }
        ::close(out);
        if (pid < 0) throw std::runtime_error("fork failed");
    }
    ~NamespacedAgent() {
        if (!reaped && pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    NamespacedAgent(const NamespacedAgent&) = delete;
    NamespacedAgent& operator=(const NamespacedAgent&) = delete;

    std::string output() const { return readText(outputPath); }

    bool running() {
        if (reaped) return false;
        int s = 0;
        const pid_t r = ::waitpid(pid, &s, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = s;
        }
        return r == 0;
    }

    // The raw wait status, or -1 after the time-out.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (!running()) return reaped ? status : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    bool waitForText(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (output().find(text) != std::string::npos) return true;
            if (!running()) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Ends the agent with SIGTERM; its exit status, -1 when it did not end.
    int terminate(std::chrono::milliseconds timeout) {
        if (running()) ::kill(pid, SIGTERM);
        const int s = waitExit(timeout);
        return s == -1 ? -1 : exitStatusOf(s);
    }

    pid_t pid = -1;
    std::string outputPath;
    bool reaped = false;
    int status = 0;
};

}  // namespace agent_test
