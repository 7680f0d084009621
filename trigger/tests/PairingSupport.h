// Support of the pairing tests: a real device adapter that also records every
// status code it is given, the child's environment (private application
// folder and configuration, a log file, a trusted certificate for the
// translation double) and the result file the forked child leaves for the
// parent.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/FileTools.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "tests/peer/ServiceDouble.h"

namespace pairing_test {

const char* const kAlice = "vtest_alice";
const char* const kAlicePassword = "Alice-Pass-1";
const char* const kSerial = "SER-42";
const char* const kActivationCode = "ACT-123456";
const char* const kDevicePassword = "pw-secret-77";

inline bool fixtureUsersPresent() { return ::getpwnam(kAlice) != nullptr; }

// Process-wide state of one forked child: application paths below dir, the
// settings reset with a device serial, the logger writing dir/logs, and the
// certificate the client trusts.
inline void prepareChild(const service_double::TempDir& dir, const std::string& trustedCert) {
    // The loop thread verifies as the account: it must be able to read the
    // certificate (the folder only to pass through).
    ::chmod(dir.path.c_str(), 0711);
    ::chmod(trustedCert.c_str(), 0644);
    ::setenv("SSL_CERT_FILE", trustedCert.c_str(), 1);
    ::mkdir(dir.file("app").c_str(), 0755);
    ::mkdir(dir.file("logs").c_str(), 0700);
    tov_shared::FileTools::setPaths(dir.file("vessolin.connector"), "app");
    tov_shared::DataHandler::getSettings()->reset();
    tov_shared::DataHandler::getSettings()->setDeviceSerial(kSerial);
    tov_shared::ZLog::setCustomLogPath(dir.file("logs"));
    tov_shared::ZLog::init("pairing", true, false, tov_shared::LOG_TRACE, 5, 1 << 22);
}

inline std::string childLog(const service_double::TempDir& dir) {
    tov_shared::ZLog::flush();
    return service_double::readText(dir.file("logs/pairing.0.log"));
}

// key=value lines; values are kept to one line.
class Results {
public:
    void set(const std::string& key, const std::string& value) {
        std::string flat = value;
        for (char& c : flat)
            if (c == '\n') c = ' ';
        values[key] = flat;
    }
    void save(const std::string& path) const {
        std::string text;
        for (const auto& entry : values) text += entry.first + "=" + entry.second + "\n";
        service_double::writeText(path, text);
    }
    static Results load(const std::string& path) {
        Results r;
        std::istringstream lines(service_double::readText(path));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t at = line.find('=');
            if (at != std::string::npos) r.values[line.substr(0, at)] = line.substr(at + 1);
        }
        return r;
    }
    std::string get(const std::string& key) const {
        const auto found = values.find(key);
        return found == values.end() ? "<missing>" : found->second;
    }

private:
    std::map<std::string, std::string> values;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    int fd;
    int port;
};

// The raw log lines of the double for one path.
inline std::vector<std::string> logLines(const service_double::TempDir& dir, const std::string& path) {
    std::vector<std::string> out;
    std::istringstream lines(service_double::readFinishedLines(dir.file("requests.jsonl")));
    std::string line;
    while (std::getline(lines, line))
        if (line.find("\"path\": \"" + path + "\"") != std::string::npos) out.push_back(line);
    return out;
}

// A translation route: one scripted reply for "/translate".
inline std::string translateRoute(const std::string& reply) {
    return R"({"/translate": {"replies": [)" + reply + "]}}";
}

}  // namespace pairing_test
