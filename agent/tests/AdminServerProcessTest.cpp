// The agent program with its two administration listeners, run by a script
// inside a network namespace of the test's own together with curl: the page
// over HTTP, the challenge over HTTPS, the generated private key; a LAN
// announcement that fails to start; and the listener-failure exit when the
// TLS port is taken.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent/tests/AgentProcess.h"
#include "common/tests/suite/TestPaths.h"

using namespace agent_test;

namespace {

// Runs script with sh in a new network namespace (loopback up); its exit
// status, or -1 after the time-out.
int runScript(const AgentInstall& install, const std::string& script, std::chrono::seconds timeout) {
    writeText(install.path("run.sh"), script);
    ChildOptions options;
    options.outputPath = install.path("script.out");
    options.namespaces = CLONE_NEWNET;
    options.loopbackUp = true;
    ChildProcess shell({"sh", install.path("run.sh")}, options);
    return shell.waitExitCode(timeout);
}

// A script for the installation in dir: the setup lines, the agent started
// in the background by the start words, the wait until the HTTP listener
// answers, the requests, then SIGTERM and the agent's exit status in
// exit.txt.
std::string servingScript(const std::string& dir, const std::string& setup, const std::string& start,
                          const std::string& requests) {
    return "cd '" + dir + "'\n" + setup + start + " > agent.out 2>&1 &\n"
           "pid=$!\n"
           "i=0; until curl -s -o /dev/null http://127.0.0.1:18080/ || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done\n" +
           requests + "kill -TERM $pid; wait $pid; echo $? > exit.txt\n";
}

void prepare(const AgentInstall& install) {
    writeText(install.dir + "/.vessolin-config", PORTS_CONFIG, 0600);
    std::filesystem::create_directory(install.appDir + "/web");
    std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/web/index.html",
                               install.appDir + "/web/index.html");
}

TEST(AdminServerProcess, BothListenersServeInsideTheNamespace) {
    AgentInstall install;
    prepare(install);
    const std::string d = install.dir;
    const std::string script = servingScript(
        d, "", "'" + install.exe + "' update=false detached=false",
        "curl -s --max-time 20 -o page -w '%{http_code} %{size_download}' http://127.0.0.1:18080/ > plain.txt\n"
        "curl -sk --max-time 20 -D tls.headers -o /dev/null -w '%{http_code}' https://127.0.0.1:18443/secure/ > tls.txt\n"
        "curl -s --max-time 20 -o status.json -w '%{http_code}' 'http://127.0.0.1:18080/?cmd=status' > status.txt\n");
    ASSERT_EQ(0, runScript(install, script, std::chrono::seconds(120))) << readText(install.path("script.out"));
    const std::string page = readText(std::string(PROJECT_SOURCE_DIR) + "/web/index.html");
    EXPECT_EQ("200 " + std::to_string(page.size()), readText(d + "/plain.txt")) << readText(d + "/agent.out");
    EXPECT_EQ(page, readText(d + "/page"));
    EXPECT_EQ("401", readText(d + "/tls.txt"));
    EXPECT_NE(std::string::npos, readText(d + "/tls.headers").find("WWW-Authenticate: Basic realm=vessolin"));
    EXPECT_EQ("200", readText(d + "/status.txt"));
    // Start-up filled the status values.
    const std::string status = readText(d + "/status.json");
    EXPECT_NE(std::string::npos, status.find("\"platform\": \"NQ\"")) << status;
    EXPECT_EQ(std::string::npos, status.find("<not set>")) << status;
    EXPECT_EQ("0\n", readText(d + "/exit.txt"));
    struct stat st;
    ASSERT_EQ(0, ::stat((d + "/cert/eckey.pem").c_str(), &st)) << readText(d + "/agent.out");
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string out = readText(d + "/agent.out");
    EXPECT_NE(std::string::npos, out.find("Shutdown complete. Goodbye."));
    // Start-up says where the page is, listener by listener.
    const std::string root = std::filesystem::canonical(install.appDir).string() + "/web";
    size_t at = 0;
    for (const std::string& line :
         {"Launching GUI server: bind=LAN, port=18080, document root=" + root + ", ssl=false\n",
          std::string("Starting HTTP GUI detection server\n"),
          "Launching GUI server: bind=LAN, port=18443, document root=" + root + ", ssl=true\n",
          std::string("Starting HTTPs GUI content server\n")}) {
        at = out.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << out;
    }
    EXPECT_EQ(std::string::npos, out.find("Not running as root")) << out;
}

// Started by another user, the agent comes up but says at once why every
// login will be refused.
TEST(AdminServerProcess, NonRootStartWarnsOnce) {
    if (::getpwnam("vtest_alice") == nullptr) GTEST_SKIP() << "fixture accounts missing";
    AgentInstall install;
    prepare(install);
    const std::string d = install.dir;
    const std::string script = servingScript(
        d, "chown -R vtest_alice '" + d + "'\n",
        "setpriv --reuid=vtest_alice --regid=vtest_users --init-groups '" + install.exe + "' update=false detached=false",
        "curl -s --max-time 30 -o /dev/null -w '%{http_code}' -u vtest_admin:Admin-Pass-3 "
        "'http://127.0.0.1:18080/?cmd=set-global' > global.txt\n");
    ASSERT_EQ(0, runScript(install, script, std::chrono::seconds(120))) << readText(install.path("script.out"));
    const std::string out = readText(d + "/agent.out");
    const std::string uid = std::to_string(::getpwnam("vtest_alice")->pw_uid);
    EXPECT_EQ(1u, countOf(out, "Not running as root (uid " + uid +
                                   "): local logins and file access for the accounts will fail"))
        << out;
    EXPECT_EQ("401", readText(d + "/global.txt")) << out;
    EXPECT_EQ("0\n", readText(d + "/exit.txt")) << out;
}

// A LAN announcement that cannot start (here the namespace allows no
// multicast membership, so joining the group on the veth's address fails)
// is logged; the agent serves on and ends normally.
TEST(AdminServerProcess, FailedLanAnnouncementLeavesTheListenersServing) {
    AgentInstall install;
    prepare(install);
    const std::string d = install.dir;
    const std::string script = servingScript(
        d,
        "ip link add vsa0 type veth peer name vsa1 && ip addr add 10.213.1.1/24 dev vsa0 && "
        "ip link set vsa0 up && ip link set vsa1 up || exit 1\n"
        "echo 0 > /proc/sys/net/ipv4/igmp_max_memberships || exit 1\n",
        "'" + install.exe + "' update=false detached=false",
        "curl -s --max-time 20 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:18080/?cmd=status' > status.txt\n");
    ASSERT_EQ(0, runScript(install, script, std::chrono::seconds(120))) << readText(install.path("script.out"));
    const std::string out = readText(d + "/agent.out");
    EXPECT_NE(std::string::npos, out.find("Setting up multicast on all detected interfaces")) << out;
    const size_t failed = out.find("LAN announcement not started: ");
    ASSERT_NE(std::string::npos, failed) << out;
    const size_t begin = out.rfind('\n', failed) + 1;
    EXPECT_NE(std::string::npos, out.substr(begin, failed - begin).find("[ERROR]")) << out;
    EXPECT_EQ("200", readText(d + "/status.txt")) << out;
    EXPECT_EQ("0\n", readText(d + "/exit.txt")) << out;
    EXPECT_EQ(std::string::npos, out.find("GUI Listener Exception")) << out;
    EXPECT_NE(std::string::npos, out.find("Shutdown complete. Goodbye.")) << out;
}

// A configuration file that cannot be read resets the settings to their
// defaults, binding "LAN" included: while it stays unread, both listeners
// serve this machine only, one ERROR names the file and its line, the file
// stays as it is, and the log level is INFO.
TEST(AdminServerProcess, UnreadableConfigurationKeepsThePageOnThisMachine) {
    AgentInstall install;
    prepare(install);
    const std::string d = install.dir;
    const std::string broken =
        "[vessolin]\n"
        "binding=LAN\n"
        "[logging]\n"
        "level INFO\n";
    writeText(d + "/.vessolin-config", broken, 0600);
    const std::string lan = "10.213.2.1";
    const std::string script =
        "cd '" + d + "'\n"
        "ip link add vsa0 type veth peer name vsa1 && ip addr add " + lan + "/24 dev vsa0 && "
        "ip link set vsa0 up && ip link set vsa1 up || exit 1\n"
        "'" + install.exe + "' update=false detached=false > agent.out 2>&1 &\n"
        "pid=$!\n"
        "i=0; until curl -s -o /dev/null http://127.0.0.1:4008/ || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "curl -s --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:4008/ > local.txt\n"
        "curl -s --max-time 20 -o /dev/null -w '%{http_code}' http://" + lan + ":4008/ > lan-plain.txt\n"
        "curl -sk --max-time 20 -o /dev/null -w '%{http_code}' https://" + lan + ":4009/ > lan-tls.txt\n"
        "kill -TERM $pid; wait $pid; echo $? > exit.txt\n";
    ASSERT_EQ(0, runScript(install, script, std::chrono::seconds(120))) << readText(install.path("script.out"));
    const std::string out = readText(d + "/agent.out");
    EXPECT_EQ("200", readText(d + "/local.txt")) << out;
    EXPECT_EQ("000", readText(d + "/lan-plain.txt")) << out;
    EXPECT_EQ("000", readText(d + "/lan-tls.txt")) << out;
    const std::string says =
        "Administration listeners serve this machine only: the configuration file cannot be read (";
    ASSERT_EQ(1u, countOf(out, says)) << out;
    const size_t at = out.find(says);
    const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
    EXPECT_NE(std::string::npos, line.find("[ERROR]")) << line;
    EXPECT_NE(std::string::npos, line.find(d + "/.vessolin-config(4): ")) << line;
    EXPECT_EQ(2u, countOf(out, "Launching GUI server: bind=LOCAL, ")) << out;
    EXPECT_EQ(broken, readText(d + "/.vessolin-config"));
    EXPECT_EQ(0u, countOf(out, "[TRACE]")) << out;
    EXPECT_EQ("0\n", readText(d + "/exit.txt")) << out;
}

// Without a "logging.level" the agent logs at INFO, as the updater does.
TEST(AdminServerProcess, NoLevelLogsAtInfo) {
    AgentInstall install;
    prepare(install);
    const std::string d = install.dir;
    writeText(d + "/.vessolin-config",
              "[logging]\nconsole=true\nfile=false\n[vessolin]\nport=18080\nssl-port=18443\n", 0600);
    const std::string script = servingScript(
        d, "", "'" + install.exe + "' update=false detached=false",
        "curl -s --max-time 20 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:18080/?cmd=status' > status.txt\n");
    ASSERT_EQ(0, runScript(install, script, std::chrono::seconds(120))) << readText(install.path("script.out"));
    const std::string out = readText(d + "/agent.out");
    EXPECT_EQ("200", readText(d + "/status.txt")) << out;
    EXPECT_NE(std::string::npos, out.find("System status response: ")) << out;
    EXPECT_EQ(0u, countOf(out, "[TRACE]")) << out;
    EXPECT_EQ("0\n", readText(d + "/exit.txt")) << out;
}

TEST(AdminServerProcess, TakenTlsPortEndsTheAgentWithTheListenerFailure) {
    AgentInstall install;
    prepare(install);
    const std::string d = install.dir;
    const std::string script =
        "cd '" + d + "'\n"
        "python3 -c \"import socket,time; s=socket.socket(); s.bind(('0.0.0.0',18443)); s.listen(); "
        "open('held','w').close(); time.sleep(90)\" &\n"
        "holder=$!\n"
        "i=0; until [ -e held ] || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "'" + install.exe + "' update=false detached=false > agent.out 2>&1\n"
        "echo $? > exit.txt\n"
        "kill $holder\n";
    ASSERT_EQ(0, runScript(install, script, std::chrono::seconds(120))) << readText(install.path("script.out"));
    const std::string out = readText(d + "/agent.out");
    EXPECT_EQ("246\n", readText(d + "/exit.txt")) << out;  // -10
    EXPECT_NE(std::string::npos, out.find("GUI Listener Exception: ")) << out;
    EXPECT_EQ(9u, countOf(out, "Waiting for existing listener bind to be released, port=18443")) << out;
}

}  // namespace
