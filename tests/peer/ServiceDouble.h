// Test driver of the service double (service_double.py beside this file) and
// of the network namespace the agent side and the double share: a forked
// child unshares its network namespace, brings loopback up (with multicast,
// and optionally a veth pair with a private address), starts the double
// there and runs the test body; no packet leaves the machine. The parent
// reads the double's request log and the child's result file afterwards.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/ChildProcess.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace service_double {

using tov_shared::testing_support::ChildOptions;
using tov_shared::testing_support::ChildProcess;
using tov_shared::testing_support::readFinishedLines;
using tov_shared::testing_support::readText;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::waitUntil;
using tov_shared::testing_support::writeText;

// Query encoding as the service reads it: letters, digits and "-./:_~" as
// they are, every other byte as %XX in upper case.
inline std::string queryEncode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || std::string("-./:_~").find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The content data_host.py uploads: n bytes of its pattern.
inline std::string uploadPattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return out;
}

// Exit status of a program run to its end, -1 when it could not be run.
inline int run(const std::vector<std::string>& words,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    try {
        ChildProcess program(words);
        const int code = program.waitExitCode(timeout);
        return code < 0 ? -1 : code;
    } catch (const std::exception&) {
        return -1;
    }
}

// A self-signed certificate for the address 127.0.0.1, made by openssl.
struct Certificate {
    explicit Certificate(const TempDir& dir) : cert(dir.file("cert.pem")), key(dir.file("key.pem")) {
        if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                 "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0)
            throw std::runtime_error("openssl could not make a certificate");
    }
    std::string cert;
    std::string key;
};

// Inside the namespace: loopback up with multicast; with veth, a veth pair
// "vsd0"/"vsd1" whose first end holds 10.213.0.1/24.
inline bool prepareNamespace(bool veth) {
    if (run({"ip", "link", "set", "lo", "up"}) != 0) return false;
    if (run({"ip", "link", "set", "lo", "multicast", "on"}) != 0) return false;
    if (veth) {
        if (run({"ip", "link", "add", "vsd0", "type", "veth", "peer", "name", "vsd1"}) != 0) return false;
        if (run({"ip", "addr", "add", "10.213.0.1/24", "dev", "vsd0"}) != 0) return false;
        if (run({"ip", "link", "set", "vsd0", "up"}) != 0) return false;
        if (run({"ip", "link", "set", "vsd1", "up"}) != 0) return false;
    }
    return true;
}

// Runs body in a forked child inside a new network namespace; the child's
// exit status (body's result), 125 when the namespace could not be made,
// -1 when it did not end within the time-out (it is killed then).
inline int runInNamespace(const std::function<int()>& body, std::chrono::seconds timeout,
                          bool veth = false) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 125;
        if (::unshare(CLONE_NEWNET) == 0 && prepareNamespace(veth)) {
            try {
                code = body();
            } catch (...) {
                code = 124;
            }
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout))
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// One recorded request of the double.
struct Request {
    std::string method;
    std::string path;
    std::string query;  // raw, as it arrived
    std::string entry;  // the whole log line (headers and body included)
};

inline std::string doubleScript() { return std::string(PROJECT_SOURCE_DIR) + "/tests/peer/service_double.py"; }

// Shell lines that start the double in the background of a namespace script
// (for a program that must run as a process in the namespace; it ends with
// the script's process group), wait for its ports and set VSD_HTTPS_PORT.
// Attach with the namespace constructor below.
inline std::string shellStart(const TempDir& dir, const Certificate& certificate,
                              const std::string& routesJson) {
    const std::string routes = dir.file("routes.json");
    writeText(routes, routesJson);
    const std::string ports = dir.file("ports.json");
    return "python3 '" + doubleScript() + "' --cert '" + certificate.cert + "' --key '" + certificate.key +
           "' --dir '" + dir.path + "' --routes '" + routes + "' &\n" +
           "i=0; while [ ! -s '" + ports + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
           "VSD_HTTPS_PORT=$(sed 's/.*\"https\": \\([0-9]*\\).*/\\1/' '" + ports + "')\n";
}

// The double, started in the calling process's namespace, or attached to one
// that shellStart started in the network namespace of namespaceMember.
class ServiceDouble {
public:
    // Not our child: the namespace script's process group ends it.
    ServiceDouble(const TempDir& dir, pid_t namespaceMember) : dir_(dir.path), nsPid_(namespaceMember) {
        readPorts();
    }

    ServiceDouble(const TempDir& dir, const Certificate& certificate, const std::string& routesJson)
        : dir_(dir.path) {
        const std::string routes = dir.file("routes.json");
        writeText(routes, routesJson);
        process_.reset(new ChildProcess({"python3", doubleScript(), "--cert", certificate.cert, "--key",
                                         certificate.key, "--dir", dir_, "--routes", routes}));
        readPorts();
    }
    ~ServiceDouble() {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->waitExit(std::chrono::seconds(10));
    }
    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;

    int httpsPort() const { return httpsPort_; }
    // A file of the double's folder (its logs and ports.json).
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    // The port of a listener of the double's table, -1 when it has none.
    int port(const std::string& name) const { return portOf(readText(dir_ + "/ports.json"), name); }
    // What the control listener recorded (control_sessions.py), one JSON
    // object a line.
    std::string controlLog() const { return readFinishedLines(dir_ + "/control.jsonl"); }
    int dataPort() const { return dataPort_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
    }

    // One admin command; its answer line ("OK ..." or "ERR ...").
    std::string admin(const std::string& command) const {
        const int fd = adminSocket();
        if (fd < 0) return "ERR socket";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(adminPort_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer = "ERR connect";
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const std::string line = command + "\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                answer.clear();
                char c = 0;
                pollfd p{fd, POLLIN, 0};
                while (::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') answer += c;
            }
        }
        ::close(fd);
        return answer;
    }

    std::vector<Request> requests() const { return parseLog(readFinishedLines(dir_ + "/requests.jsonl")); }

    // Requests to one path so far.
    std::vector<Request> requestsTo(const std::string& path) const {
        std::vector<Request> out;
        for (const auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // Notification channels open now, -1 when the double did not answer.
    int openChannels() const {
        const std::string answer = admin("CHANNELS");
        return answer.rfind("OK ", 0) == 0 ? std::atoi(answer.c_str() + 3) : -1;
    }

    // Waits (bounded) until exactly count channels are open.
    bool waitForChannels(int count, std::chrono::milliseconds limit) const {
        return waitUntil([&] { return openChannels() == count; }, limit);
    }

    // Writes one line to every open channel; the number of channels reached.
    int push(const std::string& line) const {
        const std::string answer = admin("PUSH " + line);
        return answer.rfind("OK ", 0) == 0 ? std::atoi(answer.c_str() + 3) : -1;
    }

    // Waits (bounded) until at least count requests to path arrived.
    bool waitForRequestsTo(const std::string& path, size_t count, std::chrono::milliseconds limit) const {
        return waitUntil([&] { return requestsTo(path).size() >= count; }, limit);
    }

    // Requests recorded in a log file (the parent reads it after the child).
    static std::vector<Request> parseLog(const std::string& log) {
        std::vector<Request> out;
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            std::string method, path, query;
            if (!textMember(line, "method", method) || !textMember(line, "path", path) ||
                !textMember(line, "query", query))
                continue;
            out.push_back({method, path, query, line});
        }
        return out;
    }

    // Waits (bounded) until at least count requests arrived.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const {
        return waitUntil([&] { return requests().size() >= count; }, limit);
    }

private:
    // The listeners' ports, once the double has written them all (generous:
    // python's start-up is slow on a loaded machine).
    void readPorts() {
        const std::string portsFile = dir_ + "/ports.json";
        waitUntil([&] { return readText(portsFile).find('}') != std::string::npos || (process_ && !process_->running()); },
                  std::chrono::seconds(60));
        const std::string ports = readText(portsFile);
        httpsPort_ = portOf(ports, "https");
        adminPort_ = portOf(ports, "admin");
        dataPort_ = portOf(ports, "data");
        if (httpsPort_ <= 0 || adminPort_ <= 0) throw std::runtime_error("service double did not start");
    }

    // A TCP socket of the double's network namespace: made on a short-lived
    // thread that joins that namespace (the namespace is per thread), so the
    // calling threads stay where they are.
    int adminSocket() const {
        if (nsPid_ <= 0) return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string path = "/proc/" + std::to_string(nsPid_) + "/ns/net";
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return -1;
        int fd = -1;
        std::thread([&]() {
            if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }).join();
        ::close(ns);
        return fd;
    }

    // The text of "name": "..." in one line the double wrote (its values
    // hold no quotes), or false.
    static bool textMember(const std::string& line, const std::string& name, std::string& value) {
        const std::string key = "\"" + name + "\": \"";
        const size_t start = line.find(key);
        if (start == std::string::npos) return false;
        const size_t end = line.find('"', start + key.size());
        if (end == std::string::npos) return false;
        value = line.substr(start + key.size(), end - start - key.size());
        return true;
    }

    static int portOf(const std::string& ports, const std::string& name) {
        const std::string key = "\"" + name + "\": ";
        const size_t start = ports.find(key);
        if (start == std::string::npos) return -1;
        size_t end = start + key.size();
        while (end < ports.size() && std::isdigit(static_cast<unsigned char>(ports[end]))) ++end;
        return end > start + key.size() ? std::stoi(ports.substr(start + key.size(), end - start - key.size()))
                                        : -1;
    }

    std::string dir_;
    pid_t nsPid_ = -1;
    std::unique_ptr<ChildProcess> process_;
    int httpsPort_ = -1;
    int adminPort_ = -1;
    int dataPort_ = -1;
};

}  // namespace service_double
