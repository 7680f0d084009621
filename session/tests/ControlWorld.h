// A control session against the service double's control listener
// (tests/peer/control_sessions.py) in a network namespace of its own: the
// double, a device of vtest_alice (or of no account) over one folder, and
// its session manager, with the double's records of what it received.
#pragma once

#include <pwd.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "device/DeviceSettings.h"
#include "session/SessionManager.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"
#include "tests/peer/ServiceDouble.h"

namespace tov_shared {
namespace session_test {

using service_double::Certificate;
using service_double::ServiceDouble;
using testing_support::TempDir;
using testing_support::waitUntil;

inline const std::chrono::seconds WAIT(30);

inline void inVethNamespace(const std::function<void()>& body) {
    testing_support::runForked(
        [&] {
            ASSERT_EQ(0, ::unshare(CLONE_NEWNET));
            ASSERT_TRUE(service_double::prepareNamespace(true));
            body();
        },
        180);
}

inline bool fixtureUsers() { return ::getpwnam("vtest_alice") != nullptr; }

inline std::string command(int64_t id, const std::string& name, const std::string& params = "") {
    return R"({"command": {"requestID": )" + std::to_string(id) + R"(, "cmd": ")" + name + "\"" +
           (params.empty() ? "" : ", " + params) + "}}";
}

// The double, a device of vtest_alice (or of no account) over one folder,
// and its session manager.
class World {
public:
    explicit World(bool withAccount = true, const std::string& root = "")
        : certificate(dir),
          peer(dir, certificate, "{}"),
          account(withAccount ? new User("vtest_alice", "Alice-Pass-1", "", false) : nullptr),
          resources(root.empty() ? dir.path : root, FileResourceHandler::THUMBNAILS_NONE),
          device(&resources),
          settings(account.get()),
          manager(&settings) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        settings.setProductionListener(&device);
    }

    bool script(const std::string& steps) { return peer.admin("CONTROL [" + steps + "]") == "OK"; }

    // A control connection to the double handed to the manager.
    bool open(int32_t controlTimeOut = 30000) {
        auto socket = std::make_unique<HTTPSocket>(
            URL("127.0.0.1:" + std::to_string(peer.port("control"))), nullptr);
        if (!socket->connect()) return false;
        const SessionParams params("127.0.0.1", peer.port("control"), "127.0.0.1", 9,
                                   DeviceID("DEV-SESSION"), "Session device", controlTimeOut, 30000);
        manager.createSession(std::move(socket), params);
        return true;
    }

    // A record with the quotes of its embedded JSON text unescaped.
    static std::string unquoted(std::string line) {
        for (size_t at = line.find("\\\""); at != std::string::npos; at = line.find("\\\"", at))
            line.erase(at, 1);
        return line;
    }
    std::vector<std::string> records(const std::string& event) const {
        std::vector<std::string> out;
        std::istringstream lines(peer.controlLog());
        std::string line;
        while (std::getline(lines, line))
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos) out.push_back(unquoted(line));
        return out;
    }
    bool waitFor(const std::string& event, size_t count = 1) const {
        return waitUntil([&] { return records(event).size() >= count; }, WAIT);
    }

    TempDir dir;
    Certificate certificate;
    ServiceDouble peer;
    std::unique_ptr<User> account;
    FileResourceHandler resources;
    ResourceDevice device;
    DeviceSettings settings;
    SessionManager manager;
};

}  // namespace session_test
}  // namespace tov_shared
