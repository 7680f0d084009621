// The settings, proxy, restart, status, log submission and antivirus
// commands through the request handler, with administrator credentials of
// the PAM fixture accounts, a device host double, a real configuration file,
// the service double and a SOCKS5 proxy in namespaces of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/InstalledInstance.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "device/IDeviceHost.h"
#include "server/IConfigCommand.h"
#include "server/ProcessCommand.h"
#include "server/RequestHandler.h"
#include "server/commands/AntivirusCmds.h"
#include "server/commands/AntivirusMap.h"
#include "server/commands/RestartCmd.h"
#include "server/commands/SubmitLogCmd.h"
#include "server/tests/AdminRequests.h"
#include "server/tests/FullDisk.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"

using namespace http::server;
using admin_test::ADMIN;
using admin_test::ALICE;
using admin_test::Answer;
using admin_test::run;
using tov_shared::testing_support::readText;
using tov_shared::testing_support::runForked;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;
using std::chrono::seconds;

namespace {

// Answers the commands with fixed values and records what they ask of the device host. A test sets
// redirect and askRestart before a request, then reads relaunchedAll, antivirusRelaunch and
// resolved after it. The members are public and plain because they are only a notebook for the
// test.
class HostDouble : public tov_shared::IDeviceHost {
public:
    bool retireDevice(uint64_t) override { return false; }
    bool codeFailed(uint64_t) override { return false; }
    bool relaunchDevice(uint64_t, const std::string&) override { return false; }
    // Clears json, so nothing the caller had in it before can pass for an answer of this call.
    std::string addDevice(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, int32_t, const std::string&, std::string& json, bool*) override {
        json.clear();
        return "";
    }
    void resetOwnerPassword(const std::string&, const std::string&, const std::string&, std::string&,
                            bool*) override {}
    void relaunchAll() override { ++relaunchedAll; }
    // Appends instead of assigning: two relaunches would leave "allall", so a comparison with
    // "all" also shows that there was exactly one. The returned flag is what makes set-antivirus
    // answer with a restart token.
    bool relaunchAntivirusDisabled(bool all) override {
        antivirusRelaunch += all ? "all" : "some";
        return askRestart;
    }
    // The port and the path are there to be dropped: the status test expects just "lookup.example"
    // as "lserver".
    std::string getLookupURL() override { return "https://lookup.example:8443/x"; }
    // Keeps the id it was asked for in resolved, so that a test can tell that mspId travelled from
    // the request to the host. The redirect address comes from the member, which the upload test
    // points at its own peer before it sends the command.
    bool resolveURLs(tov_shared::User*, const std::string& mspId, std::string& redirectURL, std::string& translateURL,
                     std::string& pkiURL) override {
        resolved = mspId;
        redirectURL = redirect;
        translateURL = pkiURL = "";
        return true;
    }
    void runHealthScript(tov_shared::User*, std::atomic<int64_t>&) override {}
    // 40 + code tells the exit through the host from any other end.
    [[noreturn]] void exitProcess(int32_t code) override { std::_Exit(40 + (code & 0x7f)); }

    int relaunchedAll = 0;
    std::string antivirusRelaunch, resolved;
    std::string redirect = "https://redirect.example/zcweb/device/ajax/redirect";
    bool askRestart = false;
};

// A private installation with one account of vtest_alice, id "DEV-1", and
// the host double installed.
void withInstallation(const std::function<void(const TempDir& folder, HostDouble& host)>& body,
                      bool inNamespace = false) {
    // All of the setup sits in this lambda because the paths, the settings and the device host are
    // global to the process. They have to be set in the process the body runs in, which runForked
    // or inNamespace chooses below.
    auto inner = [&] {
        TempDir folder;
        // Has to come before the first use of the settings: it decides where they are written, and
        // the tests look for them at ".vessolin-config" in this temporary folder.
        tov_shared::FileTools::setPaths(folder.path + "/vessolin.connector", "vessolinapp");
        ::mkdir((folder.path + "/vessolinapp").c_str(), 0755);
        tov_shared::DataHandler::getSettings()->addShare("DEV-1", "vtest_alice", "Alice-Pass-1", "", "dev-pw", "",
                                                         "", "", 0, "");
        // Writing now puts the file on disk before the body starts, so a test can read it first
        // and compare it byte for byte after its requests.
        tov_shared::DataHandler::writeSettings();
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        body(folder, host);
        // The host lives on this stack frame, so the pointer is taken back before the frame ends.
        // A failed ASSERT in the body returns from the body alone, and this line still runs.
        IConfigCommand::setDeviceHost(nullptr);
    };
    // The namespace is for the tests that talk to a peer over the network or need a fixed port;
    // the others need only a process of their own.
    if (inNamespace)
        service_double::inNamespace(inner);
    else
        runForked(inner);
}

// Names of the members of an object, in order.
std::vector<std::string> memberNames(const tov_shared::JsonNode* object) {
    std::vector<std::string> names;
    // A member without a name becomes an empty string instead of being skipped, because building a
    // std::string from null is undefined and a skipped member would shift those after it.
    for (tov_shared::JsonNode* c : tov_shared::Json::children(object)) names.push_back(c->name ? c->name : "");
    return names;
}

// The whole body of a 401. The text is the same for absent credentials, an account without the
// right and a wrong password, so the answer does not tell which of them it was.
const char* const UNAUTHORISED = "User validation failed";

}  // namespace

// Sends four commands with three sets of credentials each, twelve requests in all, and checks only
// afterwards that nothing has changed. One request that got through would therefore show even if
// its own answer looked like a refusal.
TEST(AdminCommandsTest, CommandsThatChangeSettingsDemandAnAdministrator) {
    withInstallation([](const TempDir& folder, HostDouble& host) {
        const std::string configFile = folder.path + "/.vessolin-config";
        const std::string before = readText(configFile);
        for (const std::string& uri :
             {std::string("/?cmd=set-global&default-domain=X"), std::string("/?cmd=set-proxy&type=http"),
              std::string("/?cmd=set-antivirus&enabled=true&avcmd=/bin/true"),
              std::string("/?cmd=submit-logs&token=t")}) {
            for (const char* credentials : {"", ALICE, "vtest_admin:wrong"}) {
                const Answer a = run(uri, credentials);
                EXPECT_EQ(401, a.status) << uri << " " << credentials;
                EXPECT_EQ(UNAUTHORISED, a.body) << uri;
            }
        }
        EXPECT_EQ(before, readText(configFile));
        // The file alone would not show a value that was changed in memory and never written, so
        // the settings in use are checked as well.
        EXPECT_EQ("", tov_shared::DataHandler::getSettings()->getDefaultDomain());
        EXPECT_EQ("", tov_shared::DataHandler::getSettings()->getAntivirusCommand());
        EXPECT_EQ(0, host.relaunchedAll);
    });
}

TEST(AdminCommandsTest, SetGlobalAppliesWhatTheRequestCarries) {
    withInstallation([](const TempDir& folder, HostDouble&) {
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        const std::string configFile = folder.path + "/.vessolin-config";
        const std::string ok = "{ \"result\":true, \"restart\":false }";
        // The capitals are deliberate input: "TRUE" has to switch the network on, and "HTTP" has
        // to be stored as "http".
        Answer a = run("/?cmd=set-global&default-domain=CORP&host-override=agent.corp&network-enabled=TRUE&scheme=HTTP",
                       ADMIN);
        EXPECT_EQ(200, a.status);
        EXPECT_EQ(ok, a.body);
        EXPECT_EQ("CORP", settings->getDefaultDomain());
        EXPECT_EQ("agent.corp", settings->getHostOverride());
        EXPECT_TRUE(settings->getNetworkEnabled());
        EXPECT_EQ("http", settings->getScheme());
        // Read straight from the disk, since the getters above would also be satisfied by values
        // that never left memory.
        const std::string saved = readText(configFile);
        EXPECT_NE(std::string::npos, saved.find("agent.corp")) << saved;

        // Absent keys stay, an empty override clears, an empty switch
        // leaves it.
        EXPECT_EQ(ok, run("/?cmd=set-global", ADMIN).body);
        EXPECT_EQ("CORP", settings->getDefaultDomain());
        EXPECT_EQ("agent.corp", settings->getHostOverride());
        EXPECT_EQ(ok, run("/?cmd=set-global&host-override=&network-enabled=", ADMIN).body);
        EXPECT_EQ("", settings->getHostOverride());
        EXPECT_TRUE(settings->getNetworkEnabled());
        // The third spelling of a switch, in mixed case. This request names no domain, and neither
        // did the two before it, so "CORP" from the first one must still stand.
        EXPECT_EQ(ok, run("/?cmd=set-global&network-enabled=False", ADMIN).body);
        EXPECT_FALSE(settings->getNetworkEnabled());
        EXPECT_EQ("CORP", settings->getDefaultDomain());
    });
}

TEST(AdminCommandsTest, SetProxyStoresInstallsAndRelaunches) {
    withInstallation([](const TempDir&, HostDouble& host) {
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        // Every parameter differs from what a fresh installation would plausibly hold, so each
        // getter below shows that its own parameter was stored. The type is kept as a number:
        // "socks5" becomes 4, and "NOTSET" further down becomes 0.
        Answer a = run("/?cmd=set-proxy&type=socks5&user=u&password=secret&server=10.0.0.9&port=1081&local=TRUE"
                       "&detect=false",
                       ADMIN);
        EXPECT_EQ(200, a.status);
        EXPECT_EQ("{ \"result\":true }", a.body);
        EXPECT_EQ(4, settings->getProxyType());
        EXPECT_EQ("u", settings->getProxyUser());
        EXPECT_EQ("secret", settings->getProxyPassword());
        EXPECT_EQ("10.0.0.9", settings->getProxyServer());
        EXPECT_EQ(1081, settings->getProxyPort());
        EXPECT_TRUE(settings->getProxyLocal());
        EXPECT_FALSE(settings->getProxyDetect());
        // The devices are relaunched once for each successful command, not once for each changed
        // value: seven values were given here and the count is 1. The second command brings it to
        // 2.
        EXPECT_EQ(1, host.relaunchedAll);

        // No type is no proxy, and no port keeps the stored one, silently.
        auto& log = tov_shared::testing_support::LogCapture::instance();
        // The mark limits the search below to what the next request logs, so a message from the
        // setup cannot fail the test.
        log.mark();
        a = run("/?cmd=set-proxy&type=NOTSET", ADMIN);
        EXPECT_EQ("{ \"result\":true }", a.body);
        EXPECT_EQ(0, settings->getProxyType());
        EXPECT_EQ(1081, settings->getProxyPort());
        EXPECT_EQ(2, host.relaunchedAll);
        EXPECT_EQ(std::string::npos, log.text().find("Error in proxy port setting")) << log.text();
        EXPECT_EQ(std::string::npos, log.text().find("[WARNING]")) << log.text();
    });
}

// On a full disk no settings command leaves its new values running: the
// file and what the agent runs on stay as they were, and the answer says so.
TEST(AdminCommandsTest, ASettingsWriteThatFailsKeepsTheSettingsTheFileHolds) {
    // Does its own setup instead of using withInstallation, because the configuration has to lie
    // on the disk that is filled later.
    runForked([] {
        admin_test::FullDisk disk;
        tov_shared::FileTools::setPaths(disk.folder.path + "/vessolin.connector", "vessolinapp");
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        // The old values are set and written while there is still room, so that memory and file
        // agree before the first failing write.
        settings->setDefaultDomain("OLD");
        settings->setProxyServer("10.0.0.1");
        settings->setAntivirusName("old-scanner");
        tov_shared::DataHandler::writeSettings();
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        const std::string configFile = disk.folder.path + "/.vessolin-config";
        const std::string before = readText(configFile);
        // Taken before the disk is filled. The same request is made again after the three
        // failures, and the two bodies have to be equal.
        const std::string status = run("/?cmd=status", ADMIN).body;
        disk.fill();

        auto& log = tov_shared::testing_support::LogCapture::instance();
        log.mark();
        Answer a = run("/?cmd=set-global&default-domain=NEW&host-override=h.example&network-enabled=true&scheme=http",
                       ADMIN);
        // set-global reports the failure as a 500 with a line of text that names the reason. The
        // two commands after it answer 200 with their JSON failure form, which does not name it.
        EXPECT_EQ(500, a.status);
        EXPECT_EQ("The settings could not be saved: No space left on device", a.body);
        a = run("/?cmd=set-proxy&type=socks5&user=u&password=p&server=10.0.0.9&port=1081&local=true&detect=true",
                ADMIN);
        EXPECT_EQ(200, a.status);
        EXPECT_EQ("{ \"result\":false, \"msg\":\"Unknown error\" }", a.body);
        // With enabled=false no scanner is run, so the failure can come only from saving and not
        // from a refused command.
        a = run("/?cmd=set-antivirus&enabled=false&name=new-scanner&upload=true&download=true&filter=*.exe&maxsize=5"
                "&builtin_enabled=true&builtin_fresh_hours=3",
                ADMIN);
        EXPECT_EQ(200, a.status);
        EXPECT_EQ("{ \"result\":false, \"msg\":\"Unknown error\" }", a.body);
        // The JSON answers say no more than "Unknown error", so the log is where the reason must
        // be found.
        EXPECT_NE(std::string::npos, log.text().find("No space left on device")) << log.text();

        EXPECT_EQ(status, run("/?cmd=status", ADMIN).body);
        EXPECT_EQ("OLD", settings->getDefaultDomain());
        EXPECT_EQ("10.0.0.1", settings->getProxyServer());
        EXPECT_EQ("old-scanner", settings->getAntivirusName());
        // The proxy that sockets use is held apart from the stored settings. Type 0 shows that the
        // failed set-proxy did not install its SOCKS5 proxy, which would be type 4.
        EXPECT_EQ(0, tov_shared::HTTPSocket::getProxySettings().getType());
        // A relaunch would make the devices pick up new values, so none may happen when the values
        // were not saved.
        EXPECT_EQ(0, host.relaunchedAll);
        EXPECT_EQ(before, readText(configFile));
        IConfigCommand::setDeviceHost(nullptr);
    });
}

// A value that is given and cannot be read changes nothing: not the
// settings the status shows, not the file, no device; the answer names the
// parameter and the value in the command's failure form, or in a 400 where
// the command has none.
TEST(AdminCommandsTest, UnreadableValuesChangeNothingAndSayWhich) {
    struct Case {
        const char* uri;
        int status;
        const char* body;
    };
    // Where a row spoils one value it gives readable ones beside it, so a command that applied
    // parameters as it read them would be caught. The messages tell the kinds of error apart:
    // "31x8" is not an integer, while 70000 is one but lies above 65535, the highest port.
    // "%22%5C" decodes to a quote and a backslash, which the JSON answer must escape. An
    // update-share without "security" is treated like one with an empty value.
    const Case cases[] = {
        {"/?cmd=set-proxy&type=HTTP&server=p.example&port=31x8", 200,
         "{ \"result\":false, \"msg\":\"port: '31x8' is not an integer\" }"},
        {"/?cmd=set-proxy&type=BOGUS&server=p.example&port=3128", 200,
         "{ \"result\":false, \"msg\":\"type: 'BOGUS' is not a proxy type\" }"},
        {"/?cmd=set-proxy&type=%22%5C&port=3128", 200,
         "{ \"result\":false, \"msg\":\"type: '\\\"\\\\' is not a proxy type\" }"},
        {"/?cmd=set-proxy&type=HTTP&port=70000", 200,
         "{ \"result\":false, \"msg\":\"port: '70000' is not a port number\" }"},
        {"/?cmd=set-proxy&type=HTTP&port=3128&local=maybe", 200,
         "{ \"result\":false, \"msg\":\"local: 'maybe' is not true or false\" }"},
        {"/?cmd=set-proxy&type=HTTP&port=3128&detect=yes", 200,
         "{ \"result\":false, \"msg\":\"detect: 'yes' is not true or false\" }"},
        {"/?cmd=set-global&default-domain=NEW&network-enabled=maybe", 400,
         "network-enabled: 'maybe' is not true or false"},
        {"/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=abc", 200,
         "{ \"result\":false, \"msg\":\"security: 'abc' is not an integer\" }"},
        {"/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1", 200,
         "{ \"result\":false, \"msg\":\"security: '' is not an integer\" }"},
        {"/?cmd=add&code=123456&user=vtest_alice&user-password=Alice-Pass-1&security=x1", 400,
         "security: 'x1' is not an integer"},
        {"/?cmd=set-antivirus&enabled=maybe&name=s&upload=true", 200,
         "{ \"result\":false, \"msg\":\"enabled: 'maybe' is not true or false\" }"},
        {"/?cmd=set-antivirus&name=s&upload=true&maxsize=12k", 200,
         "{ \"result\":false, \"msg\":\"maxsize: '12k' is not an integer\" }"},
        {"/?cmd=set-antivirus&name=s&upload=true&builtin_fresh_hours=-3", 200,
         "{ \"result\":false, \"msg\":\"builtin_fresh_hours: '-3' is out of range\" }"},
    };
    // The status without the free space of the disk, which others change.
    auto settings = [] {
        // The pattern covers the free, capacity and available members alike. The names stay out of
        // the comparison together with their numbers, which is harmless because no command here
        // sets them.
        static const std::regex space("\"revision-space-[a-z]+\": [0-9]+");
        // Asks with the device id, because only then does an administrator's status include the
        // security of the share, which the update-share rows try to change.
        return std::regex_replace(run("/?cmd=status&device-id=DEV-1", ADMIN).body, space, "");
    };
    withInstallation([&](const TempDir& folder, HostDouble& host) {
        const std::string configFile = folder.path + "/.vessolin-config";
        const std::string file = readText(configFile);
        // Both reference copies are taken once, before the first row. A change made by one row
        // would thus also fail the rows after it, and the first failing uri is the one to look at.
        const std::string status = settings();
        for (const Case& c : cases) {
            const Answer a = run(c.uri, ADMIN);
            EXPECT_EQ(c.status, a.status) << c.uri;
            EXPECT_EQ(c.body, a.body) << c.uri;
            // An answer with 200 is JSON, so it is also parsed: this shows that the quoted value
            // did not break the syntax. The 400 answers are plain text. The caller owns the parsed
            // tree and has to delete it.
            if (c.status == 200) {
                tov_shared::JsonNode* json = tov_shared::Json::parse(a.body);
                EXPECT_NE(nullptr, json) << a.body;
                tov_shared::Json::deleteTree(json);
            }
            EXPECT_EQ(status, settings()) << c.uri;
            EXPECT_EQ(file, readText(configFile)) << c.uri;
        }
        EXPECT_EQ(0, host.relaunchedAll);
        EXPECT_EQ("", host.antivirusRelaunch);
    });
}

// Every failure without a JSON answer says why in a line of text.
TEST(AdminCommandsTest, FailuresWithoutJsonSayWhy) {
    runForked([] {
        Answer a = run("/?cmd=nosuch");
        EXPECT_EQ(501, a.status);
        EXPECT_EQ("Unknown command: nosuch", a.body);
        // "xcmd" ends in "cmd" but is a different parameter, so the request counts as one without
        // a command.
        a = run("/?xcmd=1");
        EXPECT_EQ(501, a.status);
        EXPECT_EQ("No command given", a.body);

        // A command that throws.
        request_command::setProcessCommand(
            [](request_handler*, const request&, parameter_map, std::string& body) -> reply {
                // The body is partly filled before the throw, to show that the client gets the
                // error line and nothing of the unfinished answer. The line break inside the
                // message has to become a space, which keeps the answer to one line.
                body = "half an answer";
                throw std::runtime_error("disk on fire\nsecond line");
            });
        request_handler handler("/nonexistent");
        handler.set_own_host_names([] { return std::vector<std::string>(); });
        // The request is put together by hand as a GET from the loopback address and goes straight
        // to the handler, whose command function was replaced above.
        request req;
        req.method = "GET";
        req.uri = "/?cmd=status";
        req.peer_address = "127.0.0.1";
        req.peer_loopback = true;
        reply rep;
        handler.handle_request(req, rep);
        EXPECT_EQ(500, rep.status);
        EXPECT_EQ("The command failed: disk on fire second line", rep.content);
    });
}

TEST(AdminCommandsTest, SetProxyRoutesRequestsThroughASocks5Proxy) {
    withInstallation(
        [](const TempDir& folder, HostDouble&) {
            // The certificate has to exist before the environment variable can name it. OpenSSL
            // takes its default trusted certificates from SSL_CERT_FILE, so the agent accepts the
            // peer's https address.
            service_double::Certificate certificate(folder);
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            service_double::ServiceDouble peer(folder, certificate,
                                               R"({"/zcweb/device/ajax/redirect": {"replies": [{"status": 200, "body": "ok"}]}})");
            const std::string target = peer.url("/zcweb/device/ajax/redirect");
            // The namespace is the test's own: a fixed port is nobody else's.
            ASSERT_EQ("{ \"result\":true }",
                      run("/?cmd=set-proxy&type=SOCKS5&server=127.0.0.1&port=10801", ADMIN).body);
            // Opens a new socket on each call, so each fetch works with the proxy settings of that
            // moment. An exception counts as a failed fetch: a refused connection to the proxy is
            // an expected result here, not the end of the test.
            auto fetch = [&] {
                try {
                    tov_shared::HTTPSocket socket(tov_shared::URL(target), nullptr);
                    return socket.get();
                } catch (...) {
                    return false;
                }
            };
            EXPECT_FALSE(fetch());  // no proxy listening yet: nothing goes direct
            {
                tov_shared::testing_support::ChildProcess proxy({"microsocks", "-i", "127.0.0.1", "-p", "10801"});
                // The proxy needs a moment until it listens, so the fetch is repeated for up to 20
                // seconds instead of being tried once.
                ASSERT_TRUE(tov_shared::testing_support::waitUntil([&] { return fetch(); }, seconds(20)));
                proxy.signal(SIGTERM);
            }
            // Counts what arrived at the peer itself, so a fetch that merely reported success
            // would not be enough.
            EXPECT_GE(peer.requestsTo("/zcweb/device/ajax/redirect").size(), 1u);
            ASSERT_EQ("{ \"result\":true }", run("/?cmd=set-proxy&type=NOTSET", ADMIN).body);
            // The proxy has been told to end, so this fetch is meant to go directly. It shows that
            // "NOTSET" also takes effect on a running agent, without a restart.
            EXPECT_TRUE(fetch());
        },
        true);
}

TEST(AdminCommandsTest, RestartNeedsATokenTheAgentHandedOut) {
    runForked([] {
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        const std::string refused = "{ \"result\":false, \"msg\":\"Invalid or missing token\" }";
        // An absent, an empty and an unknown token get the same refusal, and it comes with status
        // 200, as the JSON form carries the result.
        for (const char* uri : {"/?cmd=restart", "/?cmd=restart&token=", "/?cmd=restart&token=never"}) {
            const Answer a = run(uri);
            EXPECT_EQ(200, a.status) << uri;
            EXPECT_EQ(refused, a.body) << uri;
        }
        // Added twice on purpose: the repetition must not disturb the token, which still has to be
        // known afterwards.
        RestartCmd::addToken("tok1");
        RestartCmd::addToken("tok1");
        EXPECT_TRUE(RestartCmd::hasToken("tok1"));
        // Output still waiting in the stdio buffers would be copied into the child by the fork and
        // could then be printed twice.
        std::fflush(nullptr);
        // A successful restart ends the process that handles it, so a child sends the request and
        // the test reads the child's exit status.
        const pid_t pid = ::fork();
        if (pid == 0) {
            run("/?cmd=restart&token=tok1");
            std::_Exit(3);  // answered instead of ending
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        // The host double ends with 40 plus the code, so 40 means that exitProcess was called with
        // 0. A child that got an answer would have ended with 3, and one killed by a signal would
        // have failed WIFEXITED.
        EXPECT_EQ(40, WEXITSTATUS(status));
    });
}

TEST(AdminCommandsTest, StatusIsValidJsonInOrderAndHidesSecretsFromOthers) {
    withInstallation([](const TempDir& folder, HostDouble&) {
        using Values = tov_shared::StatusCodeCmd;
        Values::setVersion("3.1.4");
        // The quote inside the value checks that the status escapes what it prints, for a member
        // that every caller sees.
        Values::setBuild("b\"7");
        Values::setOs("Linux");
        Values::setPlatform("NQ");
        Values::setServer("redirect.example");
        Values::setPki("pki.example");
        Values::setUpdateable(true);
        Values::setThumbnails(false);
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        // If this were copied unescaped, the quote would end the string, the brace would close the
        // proxy object, and a new member "x" would begin. The comparison of member names would
        // catch that even if the result still parsed.
        settings->setProxyUser("ev\"il\\\n}, \"x\": {");
        settings->setProxyServer("proxy\".example");
        settings->setAntivirusCommand("/bin/scan \"%FILEPATH%\"");
        settings->setHostOverride("host\"override");
        // Blank lines around the JSON have to be tolerated. The second resource has an empty name
        // and must be left out, which is why the array below has one element.
        writeText(folder.path + "/vessolinapp/resources.lst",
                  "  \n{\"resources\": [{\"name\": \"usb1\", \"capacity\": 10, \"free\": 4, \"available\": 3},"
                  " {\"name\": \"\", \"capacity\": 1}]}\n ");

        // The list is compared as a vector, so the order counts as much as the names. A new member
        // of the status has to be added here at its exact place.
        const std::vector<std::string> common = {
            "version", "build", "os", "platform", "lserver", "server", "pki", "updateable", "network-browsing",
            "network-enabled", "debug", "connected", "vaultreed", "view-only", "encrypt", "scheme", "list-mode",
            "list-lock", "antivirus", "proxy", "default-domain", "host-override", "revision-space-free",
            "revision-space-capacity", "revision-space-available", "jpeg-thumbnails", "thumbnails", "resources"};
        for (const bool admin : {false, true}) {
            const Answer a = run("/?cmd=status&device-id=DEV-1", admin ? ADMIN : "");
            EXPECT_EQ(200, a.status);
            tov_shared::JsonNode* root = tov_shared::Json::parse(a.body);
            ASSERT_NE(nullptr, root) << a.body;
            std::vector<std::string> expected = common;
            // Inserted behind the first name, so an administrator sees "version",
            // "device-id-user", "device-security", "build" and so on.
            if (admin) expected.insert(expected.begin() + 1, {"device-id-user", "device-security"});
            EXPECT_EQ(expected, memberNames(root)) << a.body;
            namespace Json = tov_shared::Json;
            EXPECT_EQ("b\"7", Json::getString(root, "build", ""));
            // Comes from the host's lookup address, not from the "redirect.example" set as server
            // above.
            EXPECT_EQ("lookup.example", Json::getString(root, "lserver", ""));
            EXPECT_TRUE(Json::getBool(root, "updateable", false));
            EXPECT_FALSE(Json::getBool(root, "thumbnails", true));
            EXPECT_FALSE(Json::getBool(root, "view-only", true));
            const tov_shared::JsonNode* proxy = Json::getItem(root, "proxy");
            EXPECT_EQ((std::vector<std::string>{"type", "port", "server", "user", "local", "detect"}),
                      memberNames(proxy));
            // The default "?" separates a missing member from an empty one. Others still get the
            // member, with an empty string in it, so the shape of the proxy object is the same for
            // both callers.
            EXPECT_EQ(admin ? "ev\"il\\\n}, \"x\": {" : "", Json::getString(proxy, "user", "?"));
            EXPECT_EQ(admin ? "proxy\".example" : "", Json::getString(proxy, "server", "?"));
            EXPECT_EQ(admin ? "host\"override" : "", Json::getString(root, "host-override", "?"));
            const tov_shared::JsonNode* av = Json::getItem(root, "antivirus");
            // The count is the same in both rounds: without administrator rights the command is
            // blanked, not removed.
            EXPECT_EQ(15u, memberNames(av).size());
            EXPECT_EQ(admin ? "/bin/scan \"%FILEPATH%\"" : "", Json::getString(av, "cmd", "?"));
            if (admin) {
                EXPECT_EQ("vtest_alice", Json::getString(root, "device-id-user", ""));
            }
            const tov_shared::JsonNode* resources = Json::getItem(root, "resources");
            ASSERT_EQ(1, Json::arraySize(resources)) << a.body;
            const tov_shared::JsonNode* usb = Json::arrayItem(resources, 0);
            EXPECT_EQ("usb1", Json::getString(usb, "name", ""));
            EXPECT_EQ(10, Json::getInt(usb, "capacity", 0));
            EXPECT_EQ(3, Json::getInt(usb, "available", 0));
            EXPECT_EQ(4, Json::getInt(usb, "free", 0));
            // The number depends on the disk the test runs on, so it is only required to be above
            // zero.
            EXPECT_GT(Json::getInt(root, "revision-space-capacity", 0), 0);
            Json::deleteTree(root);
        }
        // A device id nobody has leaves the owner out.
        tov_shared::JsonNode* root = tov_shared::Json::parse(run("/?cmd=status&device-id=NONE", ADMIN).body);
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(common, memberNames(root));
        tov_shared::Json::deleteTree(root);
    });
}

TEST(AdminCommandsTest, StatusShowsAntivirusUnavailableWhileNothingIsScanned) {
    withInstallation([](const TempDir&, HostDouble&) {
        ASSERT_EQ("{ \"result\":true }", run("/?cmd=set-antivirus&enabled=true&avcmd=/bin/true&name=t", ADMIN).body);
        // The setting itself is on, yet the status below has to show the scanner as off. The two
        // are checked side by side because the status does not simply repeat the stored switch.
        EXPECT_TRUE(tov_shared::DataHandler::getSettings()->getAntivirusEnabled());
        tov_shared::JsonNode* root = tov_shared::Json::parse(run("/?cmd=status", ADMIN).body);
        ASSERT_NE(nullptr, root);
        const tov_shared::JsonNode* av = tov_shared::Json::getItem(root, "antivirus");
        // The default is true, so a missing "enabled" fails the test just as a wrong one does.
        EXPECT_FALSE(tov_shared::Json::getBool(av, "enabled", true));
        EXPECT_EQ("/bin/true", tov_shared::Json::getString(av, "cmd", ""));
        tov_shared::Json::deleteTree(root);
    });
}

TEST(AdminCommandsTest, SetAntivirusValidatesTheScannerOnTheAgentItself) {
    withInstallation([](const TempDir&, HostDouble& host) {
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        const std::string ok = "{ \"result\":true }";
        // "%20" and "%25" decode to a space and a percent sign, which gives "/bin/true
        // %FILEPATH%". The name "True" looks like a switch value and still has to be stored as
        // text.
        EXPECT_EQ(ok, run("/?cmd=set-antivirus&enabled=TRUE&avcmd=/bin/true%20%25FILEPATH%25&name=True&upload=true"
                          "&download=false&builtin_fresh_hours=12&maxsize=-1&filter=.txt",
                          ADMIN)
                          .body);
        EXPECT_EQ("/bin/true %FILEPATH%", settings->getAntivirusCommand());
        EXPECT_EQ("True", settings->getAntivirusName());
        EXPECT_EQ(12, settings->getAntivirusBuiltinFreshHours());
        // A size of -1 is accepted here, whereas a negative builtin_fresh_hours is refused as out
        // of range in the test of unreadable values.
        EXPECT_EQ(-1, settings->getAntivirusMaxSize());
        EXPECT_TRUE(settings->getAntivirusUpload());
        EXPECT_FALSE(settings->getAntivirusDownload());
        EXPECT_TRUE(settings->getAntivirusEnabled());
        EXPECT_EQ("all", host.antivirusRelaunch);

        // A scanner failing on the agent's executable changes nothing.
        const Answer a = run("/?cmd=set-antivirus&enabled=true&avcmd=/bin/false&name=False&maxsize=5", ADMIN);
        EXPECT_EQ(200, a.status);
        // This failure carries a number as "code" and no message, unlike the failures for
        // unreadable values, which carry "msg".
        EXPECT_EQ("{ \"result\":false, \"code\":1008 }", a.body);
        EXPECT_EQ("/bin/true %FILEPATH%", settings->getAntivirusCommand());
        // The refused request also held maxsize=5. That -1 is still there shows that the other
        // parameters are not applied when the scanner fails.
        EXPECT_EQ(-1, settings->getAntivirusMaxSize());

        // Disabled: stored without running; empty numbers keep the old values.
        EXPECT_EQ(ok, run("/?cmd=set-antivirus&enabled=false&avcmd=/bin/false&maxsize=&builtin_fresh_hours=",
                          ADMIN)
                          .body);
        EXPECT_EQ("/bin/false", settings->getAntivirusCommand());
        EXPECT_EQ(-1, settings->getAntivirusMaxSize());
        EXPECT_EQ(12, settings->getAntivirusBuiltinFreshHours());
        EXPECT_FALSE(settings->getAntivirusEnabled());

        // A relaunch asking for a restart hands out a token "restart" takes.
        host.askRestart = true;
        tov_shared::JsonNode* root =
            tov_shared::Json::parse(run("/?cmd=set-antivirus&enabled=true&avcmd=", ADMIN).body);
        ASSERT_NE(nullptr, root);
        EXPECT_TRUE(tov_shared::Json::getBool(root, "restart", false));
        const std::string token = tov_shared::Json::getString(root, "token", "");
        EXPECT_EQ(16u, token.size());
        // The token in the answer must be registered with RestartCmd as well, or the client could
        // not use it in the restart request that follows.
        EXPECT_TRUE(RestartCmd::hasToken(token));
        tov_shared::Json::deleteTree(root);
    });
}

TEST(AdminCommandsTest, SixtyFourBitSettingsNumbers) {
    int64_t v = 0;
    // A leading plus sign is allowed, and the largest and smallest 64-bit values must come through
    // exactly.
    EXPECT_TRUE(SetAntivirusCmd::parseInt64("+9223372036854775807", v));
    EXPECT_EQ(INT64_MAX, v);
    EXPECT_TRUE(SetAntivirusCmd::parseInt64("-9223372036854775808", v));
    EXPECT_EQ(INT64_MIN, v);
    // 9223372036854775808 is one above the largest value and is refused, not cut down to it. The
    // others show that the whole text has to be a decimal number: a trailing space, a hexadecimal
    // prefix or letters after the digits spoil it.
    for (const char* bad : {"", "-", "9223372036854775808", "1 ", "0x1", "12abc"})
        EXPECT_FALSE(SetAntivirusCmd::parseInt64(bad, v)) << bad;
}

TEST(AdminCommandsTest, AntivirusListComesFromTheMasterList) {
    withInstallation([](const TempDir& folder, HostDouble&) {
        const std::string noTool = "{ \"result\":false, \"code\":\"ERROR_NO_ANTIVIRUS\", \"msg\":\"There is no "
                                   "available antivirus tool for this OS: ";
        // No list has been loaded yet, so a request without a device and one with an unknown
        // device both fail. The message ends with the device name: "a%22b" arrives as a"b and has
        // to be escaped in the answer, which the parse below confirms.
        Answer a = run("/?cmd=get-antivirus-list");
        EXPECT_EQ(noTool + "\" }", a.body);
        a = run("/?cmd=get-antivirus-list&device=a%22b");
        EXPECT_EQ(noTool + "a\\\"b\" }", a.body);
        tov_shared::JsonNode* parsed = tov_shared::Json::parse(a.body);
        EXPECT_NE(nullptr, parsed);
        tov_shared::Json::deleteTree(parsed);

        const std::string list = folder.path + "/avlist.json";
        // The first device mixes a complete entry, one without a command and one with nothing but
        // a name and a command. The other two have no entries at all, or only an unusable one.
        writeText(list, R"({"AVLIST": [
            {"device": "linux", "entries": [
                {"name": "clam", "cmd": "clamscan %FILEPATH%", "default": true, "maxfilesize": 100, "filter": ".exe"},
                {"name": "nocmd"},
                {"name": "other", "cmd": "/bin/true"}]},
            {"device": "bare"},
            {"device": "empty", "entries": [{"name": "x"}]}]})");
        AntivirusMap map;
        // Makes this map the one the command uses for as long as the scope lives. It is declared
        // after the map and so is destroyed before it, and the command never sees a map that is
        // gone.
        const tov_shared::InstalledInstance<AntivirusMap>::Scope installed(map);
        map.load(list);
        a = run("/?cmd=get-antivirus-list&device=linux");
        // "nocmd" is missing because an entry needs a command. For "other" the absent fields are
        // written out as false, 0 and an empty string, so a client finds the same five members in
        // each entry.
        EXPECT_EQ(R"({"device":"linux","entries":[{"name":"clam","cmd":"clamscan %FILEPATH%","default":true,)"
                  R"("maxfilesize":100,"filter":".exe"},{"name":"other","cmd":"/bin/true","default":false,)"
                  R"("maxfilesize":0,"filter":""}]})",
                  a.body);
        AntivirusEntry entry;
        ASSERT_TRUE(map.find("linux")->getDefaultEntry(entry));
        EXPECT_EQ("clam", entry.name);
        // A device without an "entries" list is not taken up, while one whose entries all drop out
        // stays, with an empty list. The first would be answered with the error, the second with a
        // result.
        EXPECT_EQ(nullptr, map.find("bare"));
        ASSERT_NE(nullptr, map.find("empty"));
        EXPECT_EQ(R"({"device":"empty","entries":[]})", run("/?cmd=get-antivirus-list&device=empty").body);

        // Unreadable or malformed lists leave the table as it was.
        map.load(folder.path + "/missing.json");
        writeText(list, "{ not json");
        map.load(list);
        EXPECT_NE(nullptr, map.find("linux"));
        // The verdict follows the exit status of the command: /bin/true ends with 0 and passes,
        // /bin/false does not. An empty command is never valid.
        EXPECT_TRUE(AntivirusMap::validateCommand("/bin/true"));
        EXPECT_FALSE(AntivirusMap::validateCommand("/bin/false"));
        EXPECT_FALSE(AntivirusMap::validateCommand(""));
    });
}

TEST(AdminCommandsTest, UploadURLKeepsOnlyUnusualPorts) {
    // Scheme and host are kept, while the path and the query are replaced by those of the upload.
    // Port 8443 stays; 443 is the default of https and is dropped.
    EXPECT_EQ("https://r.example:8443/zcweb/app/public/ajax/feedback_report_token",
              SubmitLogCmd::uploadURL("https://r.example:8443/zcweb/device/ajax/redirect?x=1"));
    EXPECT_EQ("https://r.example/zcweb/app/public/ajax/feedback_report_token",
              SubmitLogCmd::uploadURL("https://r.example:443/a"));
}

TEST(AdminCommandsTest, SubmitLogsUploadsAZipBundleToTheService) {
    withInstallation(
        [](const TempDir& folder, HostDouble& host) {
            service_double::Certificate certificate(folder);
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            const std::string path = tov_shared::local_config::LOG_SUBMIT_PATH;
            // The replies are used in order: the first upload gets a 200, the second a 403.
            service_double::ServiceDouble peer(
                folder, certificate,
                "{\"" + path + "\": {\"replies\": [{\"status\": 200, \"body\": \"{}\"}, {\"status\": 403, \"body\": \"\"}]}}");
            // Set before the first request, because the command asks the host for this address and
            // derives the upload address from it.
            host.redirect = peer.url("/zcweb/device/ajax/redirect");
            const std::string logFolder = folder.file("logs");
            ::mkdir(logFolder.c_str(), 0755);
            // Moves the log folder into the temporary folder, so that the bundle is made from the
            // one line written below and any leftover can be looked for in a known place.
            tov_shared::ZLog::setCustomLogPath(logFolder);
            writeText(logFolder + "/vessolin-test.log", "a log line\n");

            // The token is empty and a code is given. The query checked below has "token=C0DE", so
            // the code takes the place of the token.
            Answer a = run("/?cmd=submit-logs&token=&code=C0DE&meta=m&description=d%20x&uid=u&email=e%40x&date=2026&"
                           "mspId=msp1",
                           ADMIN);
            EXPECT_EQ(200, a.status);
            EXPECT_EQ("", a.body);
            EXPECT_EQ("msp1", host.resolved);
            const auto got = peer.requestsTo(path);
            // An ASSERT, since the lines below read the first element and must not run on an empty
            // list.
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ("POST", got[0].method);
            const std::string& query = got[0].query;
            // Only the first letter of the description is compared, and likewise of the address,
            // because the characters after it are encoded and the test does not fix how.
            EXPECT_EQ(0u, query.find("date=2026&description=d")) << query;
            EXPECT_NE(std::string::npos, query.find("&email=e")) << query;
            EXPECT_NE(std::string::npos, query.find("&meta=m&token=C0DE&uid=u")) << query;
            // The body, as the double recorded it, is a zip holding the log.
            const std::string zip = folder.file("got.zip");
            // Picks the recorded request by its path and writes its body to a file. Encoding as
            // latin-1 turns each character up to 255 back into one byte, so the binary content is
            // restored unchanged.
            ASSERT_EQ(0, service_double::run({"python3", "-c",
                                              "import json,sys\n"
                                              "for l in open(sys.argv[1]):\n"
                                              "  e=json.loads(l)\n"
                                              "  if e['path']==sys.argv[3]: open(sys.argv[2],'wb').write(e['body'].encode('latin-1'))\n",
                                              folder.file("requests.jsonl"), zip, path}));
            // "-t" checks the archive's contents against their checksums without unpacking them,
            // and 0 means that no error was found.
            EXPECT_EQ(0, service_double::run({"unzip", "-tq", zip}));
            // The service refusing: 503, and no bundle stays behind.
            a = run("/?cmd=submit-logs&token=T", ADMIN);
            EXPECT_EQ(503, a.status);
            EXPECT_EQ("The logs could not be uploaded to " + SubmitLogCmd::uploadURL(host.redirect), a.body);
            // Searches the log folder only. The got.zip written above lies in the folder over it
            // and does not disturb the check.
            for (const auto& item : std::filesystem::directory_iterator(logFolder))
                EXPECT_NE(".zip", item.path().extension().string()) << item.path();
        },
        true);
}
