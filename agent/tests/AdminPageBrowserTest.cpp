// The administration page in headless Chromium (peer/admin_page.py): the
// agent, the service double and the browser share a namespace. Over plain
// HTTP the page shows the status and a refused password in words; over
// HTTPS the "add" form with an activation code and a local account (checked
// through PAM) pairs the device with the double, whose INIT carries a
// redirect URL with a quote, a backslash and a control character. A
// top-level navigation to a command URL, with the administrator's
// credentials cached by the browser, changes nothing. Under the machine's
// name over plain HTTP (no Fetch Metadata there) the page shows its status
// and answers, switches its password forms off and links to HTTPS; another
// site's page that embeds, links to and navigates to command URLs of that
// name changes nothing. The HTTPS link names the configured TLS port. The
// screenshot stays in the build tree as a test artefact.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/tests/ServiceTestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;

namespace {

const char* const REDIRECT_PATH = "/zcweb/device/ajax/redirect";
const char* const CONFIRM_PATH = "/zcweb/device/ajax/confirm";

std::string routes() {
    return std::string(R"({")") + REDIRECT_PATH + R"(": {"replies": [{"status": 200, "body": )" +
           R"("{\"persistanceHost\":\"https://127.0.0.1:${port:https}/notify\",\"persistanceToken\":\"tok-7\"}"}]},)" +
           R"( "/notify": {"stream": true}, ")" + CONFIRM_PATH +
           R"(": {"replies": [{"status": 200, "body": "{\"code\":\"DEV-9\",\"password\":\"pw-secret-77\"}"}]}})";
}

std::string machineName() {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(AdminPageBrowser, AddsAnActivationCodeFromThePage) {
    if (::getpwnam("vtest_alice") == nullptr) GTEST_SKIP() << "fixture accounts missing";
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium not installed";
    AgentInstall install;
    TempDir doubleDir;
    service_double::Certificate certificate(doubleDir);
    ::chmod(doubleDir.path.c_str(), 0755);
    ::chmod(certificate.cert.c_str(), 0644);
    writeText(install.path(".vessolin-config"),
              std::string(DEFAULT_CONFIG) + "[vessolin]\nport=18080\nssl-port=18443\n", 0600);
    std::filesystem::create_directory(install.appDir + "/web");
    std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/web/index.html", install.appDir + "/web/index.html");
    std::filesystem::create_directory(install.path("profile"));

    const std::string d = install.dir;
    const std::string name = machineName();
    const std::string init =
        R"({"command":"INIT","redirectURL":"https://portal.test/welcome?device=DEV-9&note=\"q\"\\back\u0001end"})";
    const std::string url = "https://portal.test/welcome?device=DEV-9&note=\"q\"\\back\x01" "end";
    const std::string script =
        "HOME='" + d + "'; export HOME\ncd '" + d + "'\n" +
        service_double::shellStart(doubleDir, certificate, routes()) +
        "\"$AGENT\" update=false detached=false \"rserver=https://127.0.0.1:$VSD_HTTPS_PORT" + REDIRECT_PATH +
        "\" \"tserver=https://127.0.0.1:$VSD_HTTPS_PORT" + CONFIRM_PATH + "\" > agent.log 2>&1 &\n"
        "pid=$!\n"
        "i=0; until curl -sk -o /dev/null https://127.0.0.1:18443/ || [ $i -ge 300 ]; do sleep 0.1; i=$((i+1)); done\n"
        "python3 '" + TEST_SOURCE_DIR + "/peer/admin_page.py' --url https://127.0.0.1:18443/"
        " --plain-url http://127.0.0.1:18080/ --code 123456"
        " --user vtest_alice --password Alice-Pass-1 --double-dir '" + doubleDir.path + "' --init '" + init +
        "' --profile '" + d + "/profile' --shot '" + d + "/page.png' --out '" + d + "'"
        " --nav-login 'https://vtest_admin:Admin-Pass-3@127.0.0.1:18443/secure/'"
        " --nav-target 'https://127.0.0.1:18443/secure/?cmd=set-global&default-domain=NAVIGATED'"
        " --name-url 'http://" + name + ":18080/'"
        " --attack-login 'http://vtest_admin:Admin-Pass-3@" + name + ":18080/secure/'"
        " --attack-target 'http://" + name + ":18080/secure/?cmd=set-global&default-domain='"
        " --attack-port 18099"
        " > driver.out 2>&1\n"
        "echo $? > driver.rc\n"
        "kill -TERM $pid; wait $pid\n";
    NamespacedAgent run(install, script, {"SSL_CERT_FILE=" + certificate.cert});
    const int status = run.waitExitCode(std::chrono::seconds(240));
    if (run.mountRefused()) GTEST_SKIP() << "mount namespace refused";
    EXPECT_EQ(0, status) << readText(install.path("agent.out"));
    const std::string log = readText(d + "/agent.log");
    EXPECT_EQ("0\n", readText(d + "/driver.rc")) << readText(d + "/driver.out");
    EXPECT_EQ("Done. Continue at " + url, readText(d + "/answer.txt")) << log;
    // In a 1280x900 window the page says at once that it works, and both
    // that and the answer are in sight; a failure shows the agent's words.
    EXPECT_EQ("Working\u2026 | inside | inside", readText(d + "/answer-seen.txt"));
    EXPECT_EQ("The command failed: disk full | The agent answered with HTTP status 503.",
              readText(d + "/failure-text.txt"));
    for (const char* status : {"/plain-status.txt", "/status.txt"}) {
        const std::string shown = readText(d + status);
        EXPECT_NE(std::string::npos, shown.find(" | Not connected")) << status << ": " << shown;
        EXPECT_EQ(std::string::npos, shown.find("unavailable")) << status << ": " << shown;
    }
    EXPECT_EQ("The local user name or password is wrong. (code 1001)", readText(d + "/plain-answer.txt"));
    EXPECT_EQ("Request refused: command requests from other sites or links are refused",
              readText(d + "/navigation.txt"));
    const std::string config = readText(d + "/.vessolin-config");
    for (const char* word : {"NAVIGATED", "EMBEDDED", "SCRIPTED", "FRAMED", "LINKED"})
        EXPECT_EQ(std::string::npos, config.find(word)) << word << "\n" << log;
    EXPECT_EQ("Request refused: command requests from other sites or links are refused", readText(d + "/attack.txt"))
        << log;
    // The other site's requests reached the agent and were refused there.
    EXPECT_GE(countOf(log, "Command refused: a browser's request without X-Vessolin-Request"), 2u) << log;
    // Under the machine's name over plain HTTP the page reads and answers, but
    // sends no password.
    const std::string nameStatus = readText(d + "/name-status.txt");
    EXPECT_NE(std::string::npos, nameStatus.find(" | ")) << nameStatus;
    EXPECT_EQ(std::string::npos, nameStatus.find("unavailable")) << nameStatus;
    EXPECT_EQ("No paired account has this device id.", readText(d + "/name-owner.txt"));
    EXPECT_EQ("Passwords travel only over HTTPS or within this machine: the password forms below are switched off "
              "here. Open this page over HTTPS. | https://" + name + ":18443/ | true",
              readText(d + "/name-notice.txt"));
    // The device was paired and stored.
    EXPECT_NE(std::string::npos, readText(d + "/.vessolin-config").find("DEV-9")) << log;
    bool translated = false;
    for (const auto& r : service_double::ServiceDouble::parseLog(readText(doubleDir.file("requests.jsonl"))))
        if (r.path == CONFIRM_PATH) translated = true;
    EXPECT_TRUE(translated);

    const std::string png = readText(d + "/page.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ("\x89PNG", png.substr(0, 4));
    const std::string artefacts = std::string(PROJECT_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    std::filesystem::copy_file(d + "/page.png", artefacts + "/admin-page-add.png",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
