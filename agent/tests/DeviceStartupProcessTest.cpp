// The agent program's device start-up as a process, run inside fresh network
// and mount namespaces: one device per registered account (validated through
// PAM), the environment check each device makes against a loopback HTTPS
// peer started in the same namespace, the installed version, LD_LIBRARY_PATH
// as the agent hands it to the commands it runs, and stale mounts below the
// mount root unmounted at start.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/tests/ServiceTestSupport.h"

using namespace agent_test;
using std::chrono::seconds;

namespace {

const seconds START_TIMEOUT(60);
const seconds EXIT_TIMEOUT(30);
const char* const ENV_PATH = "/zcweb/app/public/ajax/env_info";

bool fixtureUsersPresent() { return ::getpwnam("vtest_alice") != nullptr; }

// Starts the environment peer inside the namespace and exports its redirect
// URL as RSERVER; the peer ends with the agent's process group.
std::string peerSetup(const AgentInstall& install, const LoopbackCertificate& certificate) {
    std::ostringstream s;
    s << "python3 '" << peerScript() << "' --cert '" << certificate.cert << "' --key '" << certificate.key
      << "' --log '" << install.path("requests.log") << "' --port-file '" << install.path("peer.port")
      << "' &\n"
      << "i=0; while [ ! -s '" << install.path("peer.port") << "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
      << "RSERVER=https://127.0.0.1:$(sed 's/PORT //' '" << install.path("peer.port")
      << "')/zcweb/device/ajax/redirect\n";
    return s.str();
}

// Whether the agent got to its serving phase; false when the namespace
// script found mounting refused (the caller skips then).
bool serving(NamespacedAgent& agent) {
    if (agent.waitForText("Creating idle deadline timer", START_TIMEOUT)) return true;
    const int status = agent.waitExit(EXIT_TIMEOUT);
    if (status != -1 && exitStatusOf(status) == MOUNT_REFUSED) return false;
    ADD_FAILURE() << "agent did not start serving: " << agent.output();
    return false;
}

#define SERVING_OR_SKIP(agent)                                                          \
    do {                                                                                \
        if (!serving(agent)) {                                                          \
            if (agent.mountRefused())                                                   \
                GTEST_SKIP() << "mounting refused here";                                \
            return;                                                                     \
        }                                                                               \
    } while (0)

void expectCleanEnd(NamespacedAgent& agent) {
    EXPECT_EQ(agent.terminate(EXIT_TIMEOUT), 0) << agent.output();
    EXPECT_NE(agent.output().find("Shutdown complete. Goodbye."), std::string::npos) << agent.output();
}

}  // namespace

TEST(DeviceStartupProcess, ValidAccountStartsEnabledInvalidOneDisabledBothCheckTheService) {
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    AgentInstall install;
    TempDir certDir;
    LoopbackCertificate certificate(certDir);
    // The trust store is read as the device's user, as the system's is.
    ::chmod(certDir.path.c_str(), 0755);
    ::chmod(certificate.cert.c_str(), 0644);
    writeText(install.path(".vessolin-config"),
              std::string(DEFAULT_CONFIG) +
                  "[account1]\ncode=CODE-ALICE\nuser=vtest_alice\nuser-password=Alice-Pass-1\n"
                  "[account2]\ncode=CODE-CAROL\nuser=vtest_carol\nuser-password=not-carols\n",
              0600);

    NamespacedAgent agent(install,
                          peerSetup(install, certificate) +
                              "exec \"$AGENT\" update=false \"rserver=$RSERVER\"\n",
                          {"SSL_CERT_FILE=" + certificate.cert});
    SERVING_OR_SKIP(agent);
    expectCleanEnd(agent);

    const std::string out = agent.output();
    EXPECT_NE(out.find("Found 2 key(s)"), std::string::npos) << out;
    EXPECT_NE(out.find("Share starting as disabled due to user validation error: DeviceID: id=CODE-CAROL"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("validation error: DeviceID: id=CODE-ALICE"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting device wrapper: DeviceID: id=CODE-ALICE"), std::string::npos) << out;
    EXPECT_NE(out.find("Starting device wrapper: DeviceID: id=CODE-CAROL"), std::string::npos) << out;
    EXPECT_NE(out.find("Device name resolves to: Test alice@"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "Desktop device adapter created"), 2u) << out;
    // Alice's device came before Carol's, in configuration order.
    EXPECT_LT(out.find("id=CODE-ALICE"), out.find("id=CODE-CAROL")) << out;

    // Each device, the disabled one too, asked the service for its environment
    // over verified TLS.
    EXPECT_EQ(countOf(readText(install.path("requests.log")), std::string("GET ") + ENV_PATH), 2u)
        << readText(install.path("requests.log")) << out;
    EXPECT_EQ(out.find("Server environment check failed"), std::string::npos) << out;
}

// The agent's own /proc/<pid>/environ shows the environment it was started
// with; what it sets is what its children get. A stand-in umount found first
// in PATH records the environment of the process the agent started, from
// /proc/<pid>/environ, and hands over to the system tool.
TEST(DeviceStartupProcess, VersionMarkerAndLibraryPathHandedToCommands) {
    AgentInstall install;
    writeText(install.path("vessolin.version.2.1.7"), "");
    writeText(install.path("vessolin.version.2.10.0"), "");
    writeText(install.path("vessolin.version.beta"), "");
    const std::string bin = install.path("bin");
    std::filesystem::create_directory(bin);
    writeText(bin + "/umount",
              "#!/bin/sh\ntr '\\000' '\\n' < /proc/$$/environ > '" + install.path("umount.env") +
                  "'\nexec /bin/umount \"$@\"\n",
              0755);

    NamespacedAgent agent(install,
                          "if [ -d /media ]; then mount -t tmpfs tmpfs /media || exit 77; else exit 77; fi\n"
                          "mkdir -p /media/.vessolin/empty\n"
                          "PATH='" + bin + "':$PATH exec \"$AGENT\" update=false\n",
                          {"LD_LIBRARY_PATH=/opt/vendor/lib"});
    SERVING_OR_SKIP(agent);
    expectCleanEnd(agent);

    const std::string out = agent.output();
    EXPECT_NE(out.find("Version reported as: 2.10.0"), std::string::npos) << out;
    const std::string expected = install.dir + "/doc_convert/pdftron:/opt/vendor/lib";
    EXPECT_NE(out.find("setting env LD_LIBRARY_PATH to: " + expected), std::string::npos) << out;
    EXPECT_NE(readText(install.path("umount.env")).find("LD_LIBRARY_PATH=" + expected + "\n"), std::string::npos)
        << readText(install.path("umount.env"));
}

TEST(DeviceStartupProcess, StaleMountBelowTheMountRootIsUnmountedAtStart) {
    AgentInstall install;
    NamespacedAgent agent(install,
                          "[ -d /media ] || exit 77\n"
                          "mount -t tmpfs tmpfs /media || exit 77\n"
                          "mkdir -p /media/.vessolin/stale /media/.vessolin/busy\n"
                          "mount -t tmpfs tmpfs /media/.vessolin/stale || exit 77\n"
                          "echo content > /media/.vessolin/stale/file\n"
                          "echo keep > /media/.vessolin/busy/file\n"
                          "echo note > /media/.vessolin/plain\n"
                          "exec \"$AGENT\" update=false\n");
    SERVING_OR_SKIP(agent);

    // Seen through the agent's own mount namespace.
    const std::string root = "/proc/" + std::to_string(agent.pid()) + "/root/media/.vessolin";
    const std::string mounts = readText("/proc/" + std::to_string(agent.pid()) + "/mountinfo");
    EXPECT_EQ(mounts.find(" /media/.vessolin/stale "), std::string::npos) << mounts;
    EXPECT_FALSE(std::filesystem::exists(root + "/stale"));
    // A folder that cannot be removed stays; a plain file is left alone.
    EXPECT_TRUE(std::filesystem::exists(root + "/busy/file"));
    EXPECT_TRUE(std::filesystem::exists(root + "/plain"));

    EXPECT_EQ(agent.terminate(EXIT_TIMEOUT), 0) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("Unmounting any mounted devices"), std::string::npos) << out;
    EXPECT_NE(out.find("Error trying to unmount: "), std::string::npos) << out;
    EXPECT_NE(out.find("/media/.vessolin/busy"), std::string::npos) << out;
    EXPECT_EQ(out.find("umount /media/.vessolin/plain"), std::string::npos) << out;
}

// Two devices; the second's stored service accepts TCP and never answers
// TLS, so its start hangs. The host information is there before any device
// starts: the first device's first redirect request carries it. A SIGTERM
// while the second start hangs ends the agent through its ordered shutdown
// with status 0.
TEST(DeviceStartupProcess, HangingSecondDeviceNeitherEmptiesTheHostInformationNorHoldsAStop) {
    if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    AgentInstall install;
    TempDir certDir;
    LoopbackCertificate certificate(certDir);
    ::chmod(certDir.path.c_str(), 0755);
    ::chmod(certificate.cert.c_str(), 0644);
    writeText(install.path(".vessolin-config"),
              std::string(DEFAULT_CONFIG) +
                  "[account1]\ncode=CODE-ALICE\nuser=vtest_alice\nuser-password=Alice-Pass-1\n",
              0600);
    const std::string hangPort = install.path("hang.port");
    // Accepts connections and never says a word; ends by itself after 10 minutes.
    const std::string silent =
        "python3 -c 'import socket,sys,time\n"
        "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(16)\n"
        "open(sys.argv[1]+\".tmp\",\"w\").write(str(s.getsockname()[1])); __import__(\"os\").rename(sys.argv[1]+\".tmp\",sys.argv[1])\n"
        "held=[]\nend=time.time()+600\n"
        "s.settimeout(1)\n"
        "while time.time()<end:\n"
        "  try: held.append(s.accept())\n"
        "  except socket.timeout: pass\n' '" + hangPort + "' &\n"
        "i=0; while [ ! -s '" + hangPort + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "H=https://127.0.0.1:$(cat '" + hangPort + "')\n"
        "printf '[account2]\\ncode=CODE-BOB\\nuser=vtest_bob\\nuser-password=Bob-Pass-2\\n"
        "redirect-URL=%s/r\\ntranslation-URL=%s/t\\n' \"$H\" \"$H\" >> '" + install.path(".vessolin-config") + "'\n";

    // The silent peer runs in the namespace script's process group and ends with it.
    NamespacedAgent agent(install,
                          peerSetup(install, certificate) + silent +
                              "exec \"$AGENT\" update=false \"rserver=$RSERVER\"\n",
                          {"SSL_CERT_FILE=" + certificate.cert});
    ASSERT_TRUE(agent.waitForText("Resolved URLs for device ID=CODE-BOB", START_TIMEOUT)) << agent.output();
    // Alice's loop asks the redirect server while Bob's start hangs.
    const std::string redirect = "GET /zcweb/device/ajax/redirect?";
    const auto end = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (readText(install.path("requests.log")).find(redirect) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string requests = readText(install.path("requests.log"));
    const size_t first = requests.find(redirect);
    ASSERT_NE(first, std::string::npos) << requests << agent.output();
    const std::string line = requests.substr(first, requests.find('\n', first) - first);
    EXPECT_NE(line.find("DeviceInfo=%7B"), std::string::npos) << line;
    EXPECT_EQ(agent.output().find("Creating idle deadline timer"), std::string::npos) << agent.output();

    EXPECT_EQ(agent.terminate(EXIT_TIMEOUT), 0) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("Stop signal during start-up"), std::string::npos) << out;
    EXPECT_NE(out.find("Exclusive file lock released"), std::string::npos) << out;
    EXPECT_NE(out.find("Shutdown complete. Goodbye."), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(install.path("vessolinapp/.vessolin.lock")));
    // The started device is stopped before the end; the hanging one is left.
    const size_t aliceDown = out.find("Shut down complete: CODE-ALICE");
    EXPECT_NE(aliceDown, std::string::npos) << out;
    EXPECT_LT(aliceDown, out.find("Shutdown complete. Goodbye.")) << out;
    EXPECT_NE(out.find("Device still in use or starting at shutdown, it ends with the process: DeviceID: id=CODE-BOB"),
              std::string::npos)
        << out;
}
