// The agent program's two administration listeners against requests that a
// page of another site could make a browser send (a rebound DNS name in
// Host; Origin, Referer or Sec-Fetch-Site of another site; a browser's
// request without the page's header), and against the local tools and the
// agent's own page. The agent runs in a network
// namespace of the test's own; curl reaches it there through nsenter, each
// case from a loopback address of its own so that refused passwords of one
// case never lock out another.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/AgentProcess.h"
#include "common/tests/suite/TestPaths.h"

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
const char* const STATUS_REFUSAL = "Request refused: other sites may not read the status";
const char* const GLOBAL_DONE = "{ \"result\":true, \"restart\":false }";
// The header of the agent's own page: it opens none of the refusals of
// another site's or a link's requests.
const char* const PAGE_HEADER = "X-Vessolin-Request: 1";

std::string machineName() {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

struct Answer {
    std::string code;
    std::string body;
};

// Runs work(0) .. work(count - 1) on a few threads at once and joins them;
// the listeners and PAM see several clients but never a crowd.
void runTogether(size_t count, const std::function<void(size_t)>& work) {
    const size_t WIDTH = 4;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < WIDTH && w < count; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < count;) work(i);
        });
    for (std::thread& worker : workers) worker.join();
}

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
    // Requests from different sources may run at once.
    Answer get(const std::string& source, bool tls, const std::vector<std::string>& headers, const std::string& uri,
               const std::string& credentials = "") {
        const std::string body = install.path("body-" + source);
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
        options.outputPath = install.path("curl-" + source + ".out");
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
    {"OwnOrigin", {"Origin: {scheme}://127.0.0.1:{port}", PAGE_HEADER}, true},
    {"ForeignOrigin", {"Origin: http://attacker.example", PAGE_HEADER}, false},
    {"OwnReferer", {"Referer: {scheme}://127.0.0.1:{port}/index.html", PAGE_HEADER}, true},
    {"ForeignReferer", {"Referer: http://attacker.example/page.html", PAGE_HEADER}, false},
    {"SameOriginFetch", {"Sec-Fetch-Site: same-origin", PAGE_HEADER}, true},
    {"CrossSiteFetch", {"Sec-Fetch-Site: cross-site", PAGE_HEADER}, false},
    {"SameSiteFetch", {"Sec-Fetch-Site: same-site", PAGE_HEADER}, false},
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
    // empty script command included, stays as written; the empty command is
    // the default, taken without a warning.
    const std::string written = config();
    const Answer first = get("127.0.0.2", false, {}, STATUS_URI);
    EXPECT_EQ("200", first.code) << agent->output();
    EXPECT_EQ(written, config());
    EXPECT_EQ(CONFIG, config());
    EXPECT_EQ(std::string::npos, agent->output().find("Refusing script command")) << agent->output();

    // Every case speaks from a source and as a user of its own, so the cases
    // run side by side: first the served ones, their status and add, then
    // their set-global; then the refused ones, which must change nothing
    // while they all run.
    struct Run {
        const HeaderCase* c;
        bool tls;
        std::string from;
        int source;
        std::vector<std::string> headers;
        Answer status, add, global;
        std::string afterAdd, afterGlobal;
    };
    std::vector<Run> runs;
    int source = 10;
    for (const bool tls : {false, true}) {
        for (const HeaderCase& c : CASES) {
            Run r{&c, tls, "", ++source, {}, {}, {}, {}, {}, {}};
            r.from = "127.0.0." + std::to_string(r.source);
            for (const std::string& h : c.headers) r.headers.push_back(fill(h, tls));
            runs.push_back(r);
        }
    }
    std::vector<Run*> served;
    std::vector<Run*> refused;
    for (Run& r : runs) (r.c->served ? served : refused).push_back(&r);
    // Each served "add" asks PAM and pays the failed-login delay: the TLS
    // listener's served cases leave it to the plain one.
    const auto asksAdd = [](const Run& r) { return !(r.tls && r.c->served); };
    const auto pamOf = [&](const Run& r) {
        return countOf(agent->output(), "AUTH START: user=vtest_guess" + std::to_string(r.source) + ",");
    };
    const auto statusAndAdd = [&](Run& r) {
        r.status = get(r.from, r.tls, r.headers, STATUS_URI);
        r.add = asksAdd(r) ? get(r.from, r.tls, r.headers, addUri(r.source)) : Answer{"200", ADD_REFUSED};
        r.afterAdd = config();
    };

    const std::string beforeServed = config();
    runTogether(served.size(), [&](size_t i) { statusAndAdd(*served[i]); });
    for (const Run* r : served) {
        SCOPED_TRACE(std::string(r->c->name) + (r->tls ? " over TLS" : " over plain HTTP"));
        EXPECT_EQ(beforeServed, r->afterAdd);
        EXPECT_EQ("200", r->status.code);
        EXPECT_EQ(0u, r->status.body.find("{ \"version\": ")) << r->status.body;
        EXPECT_EQ("200", r->add.code);
        EXPECT_EQ(ADD_REFUSED, r->add.body);
        if (asksAdd(*r)) {
            EXPECT_GT(pamOf(*r), 0u);
        }
    }
    runTogether(served.size(), [&](size_t i) {
        Run& r = *served[i];
        r.global = get(r.from, r.tls, r.headers, GLOBAL_URI, "vtest_admin:Admin-Pass-3");
    });
    for (const Run* r : served) {
        SCOPED_TRACE(std::string(r->c->name) + (r->tls ? " over TLS" : " over plain HTTP"));
        EXPECT_EQ("200", r->global.code);
        EXPECT_EQ(GLOBAL_DONE, r->global.body);
    }

    const std::string beforeRefused = config();
    const size_t pamBeforeRefused = countOf(agent->output(), "AUTH START");
    runTogether(refused.size(), [&](size_t i) {
        Run& r = *refused[i];
        statusAndAdd(r);
        r.global = get(r.from, r.tls, r.headers, GLOBAL_URI, "vtest_admin:Admin-Pass-3");
        r.afterGlobal = config();
    });
    for (const Run* r : refused) {
        SCOPED_TRACE(std::string(r->c->name) + (r->tls ? " over TLS" : " over plain HTTP"));
        EXPECT_EQ(beforeRefused, r->afterAdd);
        const bool foreignHost = std::string(r->c->name) == "ForeignHost";
        for (const Answer* a : {&r->status, &r->add, &r->global}) {
            EXPECT_EQ("403", a->code) << a->body;
            EXPECT_EQ(foreignHost ? HOST_REFUSAL : a == &r->status ? STATUS_REFUSAL : COMMAND_REFUSAL, a->body);
        }
        EXPECT_EQ(beforeRefused, r->afterGlobal);
        EXPECT_EQ(0u, pamOf(*r));
    }
    EXPECT_EQ(pamBeforeRefused, countOf(agent->output(), "AUTH START"));
    EXPECT_NE(std::string::npos, agent->output().find("Password check failed for add, user= vtest_guess11, peer=127.0.0."));
}

// A link opened from outside the browser (mail, chat, a PDF, a shortcut)
// arrives with Sec-Fetch-Site "none" and the administrator's cached
// credentials: it may read the status but change nothing, the page's header
// or not. Only the page's own fetches (with its header) and requests without
// a browser's marks (curl, scripts) change. Another site's requests read
// nothing either.
struct FetchCase {
    const char* name;
    std::vector<std::string> headers;
    bool changes;
    bool reads = true;
};

const FetchCase FETCHES[] = {
    {"NoFetchMetadata", {}, true},
    {"SameOriginFetch", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors", PAGE_HEADER}, true},
    {"SameOriginOnly", {"Sec-Fetch-Site: same-origin", PAGE_HEADER}, true},
    {"SameOriginWithoutThePagesHeader", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"}, false},
    {"LinkFromOutside", {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-User: ?1", PAGE_HEADER}, false},
    {"SiteNone", {"Sec-Fetch-Site: none", PAGE_HEADER}, false},
    {"CrossSite", {"Sec-Fetch-Site: cross-site", PAGE_HEADER}, false, false},
    {"SameSite", {"Sec-Fetch-Site: same-site", PAGE_HEADER}, false, false},
    {"SameOriginNavigation", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: navigate", PAGE_HEADER}, false},
    {"NavigateOnly", {"Sec-Fetch-Mode: navigate", PAGE_HEADER}, false},
    {"CorsOnly", {"Sec-Fetch-Mode: cors", PAGE_HEADER}, true},
    {"UserActivation", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-User: ?1", PAGE_HEADER}, false},
};

TEST_F(AdminOriginProcess, ALinkReadsTheStatusButChangesNothing) {
    // The status reads go side by side; the changes one after the other in
    // the table's order, each checked before the next; then the refused
    // changes side by side, none of which may touch the file.
    struct Run {
        const FetchCase* c;
        bool tls;
        std::string from;
        std::string domain;
        Answer status, global;
        std::string before, after;
    };
    std::vector<Run> runs;
    int source = 100;
    for (const bool tls : {false, true}) {
        for (const FetchCase& c : FETCHES) {
            Run r{&c, tls, "127.0.0." + std::to_string(source++), "", {}, {}, {}, {}};
            r.domain = "FETCH" + std::to_string(source);
            runs.push_back(r);
        }
    }
    const auto setGlobal = [&](Run& r) {
        r.before = config();
        r.global = get(r.from, r.tls, r.c->headers, "/secure/?cmd=set-global&default-domain=" + r.domain,
                       "vtest_admin:Admin-Pass-3");
        r.after = config();
    };
    runTogether(runs.size(), [&](size_t i) {
        Run& r = runs[i];
        r.status = get(r.from, r.tls, r.c->headers, STATUS_URI, "vtest_admin:Admin-Pass-3");
    });
    std::vector<Run*> refused;
    for (Run& r : runs) {
        SCOPED_TRACE(std::string(r.c->name) + (r.tls ? " over TLS" : " over plain HTTP"));
        if (r.c->reads) {
            EXPECT_EQ("200", r.status.code);
            EXPECT_EQ(0u, r.status.body.find("{ \"version\": ")) << r.status.body;
        } else {
            EXPECT_EQ("403", r.status.code);
            EXPECT_EQ(STATUS_REFUSAL, r.status.body);
        }
        if (!r.c->changes) {
            refused.push_back(&r);
            continue;
        }
        setGlobal(r);
        EXPECT_EQ("200", r.global.code);
        EXPECT_EQ(GLOBAL_DONE, r.global.body);
        EXPECT_NE(std::string::npos, r.after.find(r.domain)) << r.after;
    }
    const std::string beforeRefused = config();
    runTogether(refused.size(), [&](size_t i) { setGlobal(*refused[i]); });
    for (const Run* r : refused) {
        SCOPED_TRACE(std::string(r->c->name) + (r->tls ? " over TLS" : " over plain HTTP"));
        EXPECT_EQ("403", r->global.code);
        EXPECT_EQ(COMMAND_REFUSAL, r->global.body);
        EXPECT_EQ(beforeRefused, r->before);
        EXPECT_EQ(r->before, r->after);
    }
}

// What real browsers send, recorded from Debian's Chromium and Firefox and
// written out, against what a tool sends: the administrator's credentials on
// every row (a browser re-sends the ones it cached). Over plain HTTP to the
// machine's name Chromium sends no Fetch Metadata, and a page of another
// site may ask for no Referer; an older browser sends none at all. Only the
// page's fetch (its own header) and tools (no browser marks) change anything.
struct BrowserCase {
    const char* name;
    bool tls;
    std::vector<std::string> headers;  // "{machine}", "{scheme}", "{port}": filled in
    bool changes;
};

const char* const CHROMIUM_UA =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
const char* const NAVIGATION_ACCEPT =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

const BrowserCase BROWSER_CASES[] = {
    {"NavigationToTheMachineName", false,
     {"Host: {machine}:{port}", "Connection: keep-alive", "Upgrade-Insecure-Requests: 1", CHROMIUM_UA,
      NAVIGATION_ACCEPT, "Accept-Encoding: gzip, deflate", "Accept-Language: en-US,en;q=0.9"},
     false},
    {"Image", false,
     {"Host: {machine}:{port}", "Connection: keep-alive", CHROMIUM_UA,
      "Accept: image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", "Accept-Encoding: gzip, deflate",
      "Accept-Language: en-US,en;q=0.9"},
     false},
    {"Script", false,
     {"Host: {machine}:{port}", "Connection: keep-alive", CHROMIUM_UA, "Accept: */*",
      "Accept-Encoding: gzip, deflate", "Accept-Language: en-US,en;q=0.9"},
     false},
    {"Form", false,
     {"Host: {machine}:{port}", "Connection: keep-alive", "Cache-Control: max-age=0", "Upgrade-Insecure-Requests: 1",
      CHROMIUM_UA, NAVIGATION_ACCEPT, "Accept-Encoding: gzip, deflate", "Accept-Language: en-US,en;q=0.9"},
     false},
    {"FetchWithoutTheHeader", false,
     {"Host: {machine}:{port}", "Connection: keep-alive", CHROMIUM_UA, "Accept: */*",
      "Referer: http://{machine}:{port}/", "Accept-Encoding: gzip, deflate", "Accept-Language: en-US,en;q=0.9"},
     false},
    {"OlderBrowserNavigationOverTls", true,
     {"Host: 127.0.0.1:{port}", "Connection: keep-alive", "Upgrade-Insecure-Requests: 1",
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/75.0.3770.100 Safari/537.36",
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8",
      "Accept-Encoding: gzip, deflate, br", "Accept-Language: en-US,en;q=0.9"},
     false},
    {"FirefoxImage", false,
     {"Host: {machine}:{port}", "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
      "Accept: image/avif,image/webp,*/*", "Accept-Language: en-US,en;q=0.5", "Accept-Encoding: gzip, deflate",
      "Connection: keep-alive"},
     false},
    {"ThePagesFetch", true,
     {"Host: 127.0.0.1:{port}", "Connection: keep-alive",
      "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\"", "sec-ch-ua-mobile: ?0", CHROMIUM_UA,
      "X-Vessolin-Request: 1", "sec-ch-ua-platform: \"Linux\"", "Accept: */*", "Sec-Fetch-Site: same-origin",
      "Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty", "Referer: {scheme}://127.0.0.1:{port}/",
      "Accept-Encoding: gzip, deflate, br", "Accept-Language: en-US,en;q=0.9"},
     true},
    {"ThePagesFetchOverPlainHttp", false,
     {"Host: {machine}:{port}", "Connection: keep-alive", CHROMIUM_UA, "X-Vessolin-Request: 1", "Accept: */*",
      "Referer: http://{machine}:{port}/", "Accept-Encoding: gzip, deflate", "Accept-Language: en-US,en;q=0.9"},
     true},
    {"CurlDefaults", false, {}, true},
    {"CurlDefaultsOverTls", true, {}, true},
    {"NoHeadersAtAll", false, {"Host:", "User-Agent:", "Accept:"}, true},
};

TEST_F(AdminOriginProcess, BrowsersChangeNothingWithoutThePagesHeader) {
    int source = 200;
    for (const BrowserCase& c : BROWSER_CASES) {
        SCOPED_TRACE(c.name);
        const std::string from = "127.0.0." + std::to_string(++source);
        std::vector<std::string> headers;
        for (const std::string& h : c.headers) headers.push_back(fill(h, c.tls));
        const Answer status = get(from, c.tls, headers, STATUS_URI, "vtest_admin:Admin-Pass-3");
        EXPECT_EQ("200", status.code) << status.body;
        EXPECT_EQ(0u, status.body.find("{ \"version\": ")) << status.body;
        const std::string domain = "BROWSER" + std::to_string(source);
        const std::string before = config();
        const Answer global =
            get(from, c.tls, headers, "/secure/?cmd=set-global&default-domain=" + domain, "vtest_admin:Admin-Pass-3");
        const std::string after = config();
        if (c.changes) {
            EXPECT_EQ("200", global.code);
            EXPECT_EQ(GLOBAL_DONE, global.body);
            EXPECT_NE(std::string::npos, after.find(domain)) << after;
        } else {
            EXPECT_EQ("403", global.code) << global.body;
            EXPECT_EQ(COMMAND_REFUSAL, global.body);
            EXPECT_EQ(before, after);
        }
    }
}

}  // namespace
