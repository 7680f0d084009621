// The agent program's two administration listeners against requests that a
// page of another site could make a browser send (a rebound DNS name in
// Host; Origin, Referer or Sec-Fetch-Site of another site), and against the
// local tools and the agent's own page. The agent runs in a network
// namespace of the test's own; curl reaches it there through nsenter, each
// case from a loopback address of its own so that refused passwords of one
// case never lock out another.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tests/AgentProcess.h"

using namespace agent_test;

namespace {

const char* const PORT = "18080";
const char* const SSL_PORT = "18443";
const char* const OVERRIDE_HOST = "nas.override.test";

// Comments and an empty resource script: a command that only reads must
// leave both as they are.
const char* const CONFIG =
    "; Written by the administrator; keep these notes.\n"
    "[logging]\n"
    "console=true\n"
    "file=false\n"
    "level=DEBUG1\n"
    "[vessolin]\n"
    "port=18080\n"
    "ssl-port=18443\n"
    "; empty on purpose\n"
    "resource-script=\n"
    "[override]\n"
    "host=nas.override.test\n";

const char* const STATUS_URI = "/?cmd=status";
// Each case pairs with a name of its own: loopback is one peer, and wrong
// passwords of one name must not lock out the next case's.
std::string addUri(int source) {
    return "/?cmd=add&code=123456&user=vtest_guess" + std::to_string(source) + "&user-password=wrong-guess";
}
const char* const GLOBAL_URI = "/?cmd=set-global&default-domain=ORIGINTEST";

const char* const ADD_REFUSED = "{ \"result\":false, \"code\":1001 }";
const char* const HOST_REFUSAL = "Request refused: the Host header does not name this machine";
const char* const COMMAND_REFUSAL = "Request refused: command requests from other sites or links are refused";
const char* const GLOBAL_DONE = "{ \"result\":true, \"restart\":false }";

std::string machineName() {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

struct Answer {
    std::string code;
    std::string body;
};

// The agent and the requests made inside its namespace.
class AdminOriginProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getpwnam("vtest_admin") == nullptr) GTEST_SKIP() << "fixture accounts missing";
        writeText(install.dir + "/.vessolin-config", CONFIG, 0600);
        std::filesystem::create_directory(install.appDir + "/web");
        std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/web/index.html",
                                   install.appDir + "/web/index.html");
        ChildOptions options;
        options.outputPath = install.path("agent.out");
        options.namespaces = CLONE_NEWNET;
        options.loopbackUp = true;
        agent = std::make_unique<ChildProcess>(
            std::vector<std::string>{install.exe, "update=false", "detached=false"}, options);
        ASSERT_TRUE(agent->waitForText("Starting HTTPs GUI content server", std::chrono::seconds(60)))
            << agent->output();
        ASSERT_TRUE(tov_shared::testing_support::waitUntil(
            [&] { return get("127.0.0.1", false, {}, "/").code == "200"; }, std::chrono::seconds(60)))
            << agent->output();
    }

    void TearDown() override {
        if (agent) {
            EXPECT_EQ(0, agent->terminate(std::chrono::seconds(60))) << agent->output();
        }
    }

    // A GET from source inside the agent's namespace, with the extra headers.
    Answer get(const std::string& source, bool tls, const std::vector<std::string>& headers, const std::string& uri,
               const std::string& credentials = "") {
        const std::string body = install.path("body");
        std::filesystem::remove(body);
        std::vector<std::string> words = {"nsenter", "-t", std::to_string(agent->pid()), "-n", "curl", "-s", "-k",
                                          "--max-time", "30", "--interface", source, "-o", body, "-w",
                                          "%{http_code}"};
        for (const std::string& h : headers) {
            words.push_back("-H");
            words.push_back(h);
        }
        if (!credentials.empty()) {
            words.push_back("-u");
            words.push_back(credentials);
        }
        words.push_back(std::string(tls ? "https" : "http") + "://127.0.0.1:" + (tls ? SSL_PORT : PORT) + uri);
        ChildOptions options;
        options.outputPath = install.path("curl.out");
        ChildProcess curl(words, options);
        curl.waitExitCode(std::chrono::seconds(60));
        return {curl.output(), std::filesystem::exists(body) ? readText(body) : std::string()};
    }

    std::string config() { return readText(install.dir + "/.vessolin-config"); }

    AgentInstall install;
    std::unique_ptr<ChildProcess> agent;
};

struct HeaderCase {
    const char* name;
    std::vector<std::string> headers;  // "{scheme}" and "{port}": the listener's
    bool served;
};

const HeaderCase CASES[] = {
    {"IPv4Host", {"Host: 127.0.0.1:{port}"}, true},
    {"IPv6Host", {"Host: [::1]:{port}"}, true},
    {"Localhost", {"Host: localhost"}, true},
    {"MachineName", {"Host: {machine}:{port}"}, true},
    {"HostOverride", {"Host: nas.override.test:{port}"}, true},
    {"NoHost", {"Host:"}, true},
    {"ForeignHost", {"Host: rebind.attacker.example:{port}"}, false},
    {"OwnOrigin", {"Origin: {scheme}://127.0.0.1:{port}"}, true},
    {"ForeignOrigin", {"Origin: http://attacker.example"}, false},
    {"OwnReferer", {"Referer: {scheme}://127.0.0.1:{port}/index.html"}, true},
    {"ForeignReferer", {"Referer: http://attacker.example/page.html"}, false},
    {"SameOriginFetch", {"Sec-Fetch-Site: same-origin"}, true},
    {"CrossSiteFetch", {"Sec-Fetch-Site: cross-site"}, false},
    {"SameSiteFetch", {"Sec-Fetch-Site: same-site"}, false},
};

std::string fill(std::string text, bool tls) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{scheme}", tls ? "https" : "http"}, {"{port}", tls ? SSL_PORT : PORT}, {"{machine}", machineName()}};
    for (const auto& v : values)
        for (size_t at; (at = text.find(v.first)) != std::string::npos;) text.replace(at, v.first.size(), v.second);
    return text;
}

TEST_F(AdminOriginProcess, OnlyTheOwnPageAndLocalToolsDriveTheListeners) {
    // An anonymous status reads: the administrator's file, comments and the
    // empty (refused) script command included, stays as written.
    const std::string written = config();
    const Answer first = get("127.0.0.2", false, {}, STATUS_URI);
    EXPECT_EQ("200", first.code) << agent->output();
    EXPECT_EQ(written, config());
    EXPECT_EQ(CONFIG, config());
    EXPECT_NE(std::string::npos, agent->output().find("Refusing script command \"\"")) << agent->output();

    int source = 10;
    for (const bool tls : {false, true}) {
        for (const HeaderCase& c : CASES) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over plain HTTP"));
            std::vector<std::string> headers;
            for (const std::string& h : c.headers) headers.push_back(fill(h, tls));
            ++source;
            const std::string from = "127.0.0." + std::to_string(source);
            const std::string fileBefore = config();
            const size_t pamBefore = countOf(agent->output(), "AUTH START");

            const Answer status = get(from, tls, headers, STATUS_URI);
            // Each served "add" asks PAM and pays the failed-login delay: the
            // TLS listener's served cases leave it to the plain one.
            const bool askAdd = !(tls && c.served);
            const Answer add = askAdd ? get(from, tls, headers, addUri(source)) : Answer{"200", ADD_REFUSED};
            EXPECT_EQ(fileBefore, config());
            const Answer global = get(from, tls, headers, GLOBAL_URI, "vtest_admin:Admin-Pass-3");
            if (c.served) {
                EXPECT_EQ("200", status.code);
                EXPECT_EQ(0u, status.body.find("{ \"version\": ")) << status.body;
                EXPECT_EQ("200", add.code);
                EXPECT_EQ(ADD_REFUSED, add.body);
                EXPECT_EQ("200", global.code);
                EXPECT_EQ(GLOBAL_DONE, global.body);
                if (askAdd) {
                    EXPECT_GT(countOf(agent->output(), "AUTH START"), pamBefore);
                }
            } else {
                const char* reason = std::string(c.name) == "ForeignHost" ? HOST_REFUSAL : COMMAND_REFUSAL;
                for (const Answer* a : {&status, &add, &global}) {
                    EXPECT_EQ("403", a->code) << a->body;
                    EXPECT_EQ(reason, a->body);
                }
                EXPECT_EQ(fileBefore, config());
                EXPECT_EQ(pamBefore, countOf(agent->output(), "AUTH START"));
            }
        }
    }
    EXPECT_NE(std::string::npos, agent->output().find("Password check failed for add, user= vtest_guess11, peer=127.0.0."));
}

// A link opened from outside the browser (mail, chat, a PDF, a shortcut)
// arrives with Sec-Fetch-Site "none" and the administrator's cached
// credentials: it may read the status but change nothing. Only the page's
// own fetches and requests without Fetch Metadata (curl, scripts) change.
// Another site's requests read nothing either.
struct FetchCase {
    const char* name;
    std::vector<std::string> headers;
    bool changes;
    bool reads = true;
};

const FetchCase FETCHES[] = {
    {"NoFetchMetadata", {}, true},
    {"SameOriginFetch", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"}, true},
    {"SameOriginOnly", {"Sec-Fetch-Site: same-origin"}, true},
    {"LinkFromOutside", {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-User: ?1"}, false},
    {"SiteNone", {"Sec-Fetch-Site: none"}, false},
    {"CrossSite", {"Sec-Fetch-Site: cross-site"}, false, false},
    {"SameSite", {"Sec-Fetch-Site: same-site"}, false, false},
    {"SameOriginNavigation", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: navigate"}, false},
    {"NavigateOnly", {"Sec-Fetch-Mode: navigate"}, false},
    {"CorsOnly", {"Sec-Fetch-Mode: cors"}, true},
    {"UserActivation", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-User: ?1"}, false},
};

TEST_F(AdminOriginProcess, ALinkReadsTheStatusButChangesNothing) {
    int source = 100;
    for (const bool tls : {false, true}) {
        for (const FetchCase& c : FETCHES) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : " over plain HTTP"));
            const std::string from = "127.0.0." + std::to_string(source++);
            const Answer status = get(from, tls, c.headers, STATUS_URI, "vtest_admin:Admin-Pass-3");
            if (c.reads) {
                EXPECT_EQ("200", status.code);
                EXPECT_EQ(0u, status.body.find("{ \"version\": ")) << status.body;
            } else {
                EXPECT_EQ("403", status.code);
                EXPECT_EQ(COMMAND_REFUSAL, status.body);
            }
            const std::string domain = "FETCH" + std::to_string(source);
            const std::string before = config();
            const Answer global = get(from, tls, c.headers, "/secure/?cmd=set-global&default-domain=" + domain,
                                      "vtest_admin:Admin-Pass-3");
            if (c.changes) {
                EXPECT_EQ("200", global.code);
                EXPECT_EQ(GLOBAL_DONE, global.body);
                EXPECT_NE(std::string::npos, config().find(domain)) << config();
            } else {
                EXPECT_EQ("403", global.code);
                EXPECT_EQ(COMMAND_REFUSAL, global.body);
                EXPECT_EQ(before, config());
            }
        }
    }
}

}  // namespace
