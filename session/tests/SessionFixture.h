// The set-up of the tests that run commands through a device's session
// manager, with its real socket pool and spooler, against the service
// double's data host on loopback: the test's folder, vtest_alice with the
// device's account, the double serving the test's data routes, the revision
// index in the folder (SessionFixture); then the session of the device the
// test built on them (DeviceSession), and what the data host logged of each
// connection. Build them in a forked child: they set SSL_CERT_FILE and add
// to the process's accounts.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Json.h"
#include "common/User.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/SocketPool.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "session/Session.h"
#include "session/SessionManager.h"
#include "session/commands/CommandHandler.h"
#include "shared/lightAPI/JsonTree.h"
#include "tests/peer/ServiceDouble.h"

namespace tov_shared {
namespace session_test {

const char* const kSessionDevice = "DEV-SESSION";

// What the data host's log says of one connection once it has closed.
struct DataConnection {
    bool closed = false;
    std::vector<std::string> states;  // its frames' states, in order
    bool hasContent = false;
    std::string content;
    std::vector<std::string> zip;  // "name size" of each entry, as the host unpacked the archive
};

inline DataConnection dataConnection(const std::string& log, int64_t number) {
    DataConnection seen;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const JsonTree tree = parseTree(line);
        if (!tree || Json::getInt(tree.get(), "number", 0) != number || !Json::getBool(tree.get(), "closed", false))
            continue;
        seen.closed = true;
        if (JsonNode* frames = Json::getItem(tree.get(), "frames"))
            for (JsonNode* f : Json::children(frames)) seen.states.push_back(Json::getString(f, "state", ""));
        if (JsonNode* content = Json::getItem(tree.get(), "content")) {
            seen.hasContent = true;
            seen.content = testing_support::readAll(Json::getString(content, "path", ""));
        }
        if (JsonNode* zip = Json::getItem(tree.get(), "zip"))
            for (JsonNode* e : Json::children(zip)) {
                const JsonNode* name = e->child;
                if (name && name->valuestring && name->next)
                    seen.zip.push_back(std::string(name->valuestring) + " " + std::to_string(name->next->valueint));
            }
    }
    return seen;
}

// As on the control-handler thread: the command runs as the account; the
// test's own steps run as the process.
inline void executeAs(User& user, CommandHandler& handler) {
    user.impersonate();
    handler.execute();
    User::revertThreadIdentity();
}

class SessionFixture {
public:
    // dataRoutes: the double's "@data" route, a JSON object.
    explicit SessionFixture(const std::string& dataRoutes)
        : peer(dir, certificate, "{\"@data\": " + dataRoutes + "}"), revisions(revisionIndex(dir)) {
        DataHandler::getSettings()->addAccount(std::make_shared<CfgShare>(
            kSessionDevice, "vtest_alice", "Alice-Pass-1", "", "pw", "", "", "", 0, ""));
    }
    ~SessionFixture() { ::unsetenv("SSL_CERT_FILE"); }
    SessionFixture(const SessionFixture&) = delete;
    SessionFixture& operator=(const SessionFixture&) = delete;

    std::string dataLog() const { return service_double::readFinishedLines(dir.file("data.jsonl")); }

    service_double::TempDir dir;
    // Passable to the account, which works in folders below it.
    const bool folderPassable = ::chmod(dir.path.c_str(), 0711) == 0;
    User alice{"vtest_alice", "Alice-Pass-1", "", false};
    service_double::Certificate certificate{dir};
    const bool certificateTrusted = ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1) == 0;
    service_double::ServiceDouble peer;
    RevisionManager& revisions;

private:
    static RevisionManager& revisionIndex(const service_double::TempDir& dir) {
        std::filesystem::create_directories(dir.file("revisions"));
        return testing_support::revisionsIn(dir.file("revisions"));
    }
};

// The session of one device, as vtest_alice's, on the fixture's data host;
// closed before the device goes.
class DeviceSession {
public:
    DeviceSession(SessionFixture& fixture, IDeviceListener* device, const std::string& name)
        : fixture(fixture), settings(&fixture.alice), manager(listening(settings, device)),
          params("127.0.0.1", 4000, "127.0.0.1", fixture.peer.port("data"), DeviceID(kSessionDevice), name, 30000,
                 30000),
          session(std::make_shared<Session>(params, &settings, &manager, manager.getSocketPool())) {}
    ~DeviceSession() { manager.close(); }
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Whether the data host's connection of that number closed and the
    // socket pool emptied, within generous bounds; seen gets what was logged.
    bool waitForConnection(int64_t number, DataConnection& seen) {
        return testing_support::waitUntil(
                   [&] { return (seen = dataConnection(fixture.dataLog(), number)).closed; },
                   std::chrono::seconds(60)) &&
               testing_support::waitUntil([&] { return manager.getSocketPool()->size() == 0; },
                                          std::chrono::seconds(30));
    }

    SessionFixture& fixture;
    DeviceSettings settings;
    SessionManager manager;
    const SessionParams params;
    const std::shared_ptr<Session> session;

private:
    static DeviceSettings* listening(DeviceSettings& settings, IDeviceListener* device) {
        settings.setProductionListener(device);
        return &settings;
    }
};

}  // namespace session_test
}  // namespace tov_shared
