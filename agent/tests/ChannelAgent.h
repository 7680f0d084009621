// The agent program with one registered device (fixture account vtest_alice)
// as a process in fresh network and mount namespaces, the service double
// beside it: the redirect names the double's own notification stream with
// the given entry token. A prelude (shell lines) may start further peers in
// the namespace before the double and the agent.
#pragma once

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

namespace agent_test {

const std::chrono::seconds CHANNEL_START_TIMEOUT(90);
const char* const CHANNEL_REDIRECT_PATH = "/zcweb/device/ajax/redirect";
const char* const CHANNEL_NOTIFY_PATH = "/notify";

inline bool fixtureUsersPresent() { return ::getpwnam("vtest_alice") != nullptr; }

inline std::string channelRoutes(const std::string& token) {
    return std::string(R"({")") + CHANNEL_REDIRECT_PATH + R"(": {"replies": [{"status": 200, "body": )" +
           R"("{\"persistanceHost\":\"https://127.0.0.1:${port:https}/notify\",\"persistanceToken\":\")" + token +
           R"(\"}"}]}, "/notify": {"stream": true}})";
}

// The WAKE notification that sends the agent to the control and data
// endpoints at these ports of 127.0.0.1 (by default the data endpoint is the
// discard port).
inline std::string wakeLine(int controlPort, int dataPort = 9) {
    return R"({"command":"WAKE","controlHost":"127.0.0.1","controlPort":)" + std::to_string(controlPort) +
           R"(,"dataHost":"127.0.0.1","dataPort":)" + std::to_string(dataPort) +
           R"(,"controlTimeOut":30000,"dataTimeOut":30000})";
}

// The home folder of the fixture account vtest_alice; "/nonexistent"
// without the account.
inline std::string aliceHome() {
    const struct passwd* alice = ::getpwnam("vtest_alice");
    return alice ? alice->pw_dir : "/nonexistent";
}

// Prelude lines that replace alice's home by a tmpfs (mount options such as
// "size=256m" when given), fill it with the fill lines (run in no particular
// folder; they name the home themselves) and hand it all to her. Without the
// home or the mount the agent never starts (the test skips).
inline std::string aliceHomeOnTmpfs(const std::string& fill, const std::string& options = std::string()) {
    const std::string home = aliceHome();
    return "[ -d '" + home + "' ] || exit 77\n"
           "mount -t tmpfs " + (options.empty() ? std::string() : "-o " + options + " ") + "tmpfs '" + home +
           "' || exit 77\n" + fill + "chown -R vtest_alice '" + home + "'\n";
}

// A prelude line making /media, the mount root's parent, a tmpfs private to
// the agent's mount namespace.
const char* const PRIVATE_MEDIA_LINE = "mount -t tmpfs -o mode=0755 vessolin-media /media || exit 1\n";

// One command of a control script (the service double's CONTROL) and the
// wait for its reply.
inline std::string controlCommand(int id, const std::string& name, const std::string& params) {
    return R"({"command": {"requestID": )" + std::to_string(id) + R"(, "cmd": ")" + name + R"(", )" + params +
           R"(}}, {"reply": 30})";
}

// Prelude lines giving the namespace a veth pair (10.213.0.1 on vsd0), so
// that it has an interface besides loopback.
const char* const VETH_PAIR_LINES =
    "ip link add vsd0 type veth peer name vsd1 && ip addr add 10.213.0.1/24 dev vsd0 && "
    "ip link set vsd0 up && ip link set vsd1 up || exit 1\n";

// A prelude of the veth pair alone.
inline std::string vethPair(const AgentInstall&, const service_double::Certificate&) { return VETH_PAIR_LINES; }

class ChannelAgent {
public:
    using Prelude = std::function<std::string(const AgentInstall&, const service_double::Certificate&)>;

    ChannelAgent(const std::string& token, bool update, const Prelude& prelude = nullptr)
        : certificate(doubleDir) {
        // The trust store is read as the device's user, as the system's is.
        ::chmod(doubleDir.path.c_str(), 0755);
        ::chmod(certificate.cert.c_str(), 0644);
        writeText(install.path(".vessolin-config"),
                  std::string(DEFAULT_CONFIG) +
                      "[account1]\ncode=CODE-ALICE\nuser=vtest_alice\nuser-password=Alice-Pass-1\n",
                  0600);
        const std::string script = (prelude ? prelude(install, certificate) : std::string()) +
                                   service_double::shellStart(doubleDir, certificate, channelRoutes(token)) +
                                   "exec \"$AGENT\" update=" + (update ? "true" : "false") +
                                   " \"rserver=https://127.0.0.1:$VSD_HTTPS_PORT" + CHANNEL_REDIRECT_PATH + "\"\n";
        agent.reset(new NamespacedAgent(install, script, {"SSL_CERT_FILE=" + certificate.cert}));
        peer.reset(new service_double::ServiceDouble(doubleDir, agent->pid()));
    }
    ChannelAgent(const ChannelAgent&) = delete;
    ChannelAgent& operator=(const ChannelAgent&) = delete;

    // Whether the channel came up; false otherwise, with the reason added
    // unless the namespace refused the agent's mounts (the caller skips).
    bool channelOpen() {
        if (!agent->waitForText("Notification connection established: ", CHANNEL_START_TIMEOUT)) {
            if (!mountRefused()) ADD_FAILURE() << "no channel: " << agent->output();
            return false;
        }
        if (!peer->waitForChannels(1, std::chrono::seconds(10))) {
            ADD_FAILURE() << "the double holds no channel: " << agent->output();
            return false;
        }
        return true;
    }

    // Pushes line once the double's channel takes it: a push that reached no
    // channel (the one just closing, the next not yet listed) is tried again
    // within a generous bound. Whether the line reached the channel.
    bool pushToTheChannel(const std::string& line) {
        return service_double::waitUntil([&] { return peer->push(line) == 1; }, std::chrono::seconds(60));
    }

    bool mountRefused() {
        return agent->mountRefused();
    }

    // Whether the administration listener on port of 127.0.0.1, inside the
    // agent's namespace, answers within a generous bound. The listeners start
    // after the devices, so an open channel says nothing about them.
    bool adminAnswers(int port) {
        const std::vector<std::string> probe = {"nsenter", "-t", std::to_string(agent->pid()), "-n", "curl", "-s",
                                                "-o", "/dev/null", "--max-time", "5",
                                                "http://127.0.0.1:" + std::to_string(port) + "/"};
        return service_double::waitUntil([&] { return service_double::run(probe) == 0; }, std::chrono::seconds(60),
                                         std::chrono::milliseconds(100));
    }

    AgentInstall install;
    service_double::TempDir doubleDir;
    service_double::Certificate certificate;
    std::unique_ptr<NamespacedAgent> agent;
    std::unique_ptr<service_double::ServiceDouble> peer;
};

}  // namespace agent_test

// The test skips without the fixture accounts (scripts/make-fixtures.sh).
#define SKIP_WITHOUT_FIXTURE_USERS()                                                             \
    do {                                                                                         \
        if (!::agent_test::fixtureUsersPresent())                                                \
            GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";               \
    } while (0)

// The test ends unless the world's channel opened: skipped when the namespace
// refused the agent's mounts, failed with the agent's output otherwise.
#define REQUIRE_CHANNEL_OPEN(world)                                                              \
    do {                                                                                         \
        if (!(world).channelOpen()) {                                                            \
            if ((world).mountRefused()) GTEST_SKIP() << "mounting refused here";                 \
            FAIL() << "the notification channel did not open: " << (world).agent->output();      \
        }                                                                                        \
    } while (0)
