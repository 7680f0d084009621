// The built updater in a temporary installation (the common layout) with the
// test agent fixtures/test_agent.sh, run in a network namespace of the test's
// own with the service double as the update server, or with nothing
// answering. Tests of waits and of many cycles run vessolin_testclock, the
// same program on a virtual clock: the throttle, the postponement and the
// pauses keep their lengths in the updater's time without real waiting, and
// the test agent moves that clock on by the length of each run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/tests/Installation.h"
#include "tests/peer/ServiceDouble.h"

namespace sd = service_double;

namespace {

const char* const kManifestPath = "/zcweb/device/ajax/update";
const std::string kAgentScript = std::string(TEST_SOURCE_DIR) + "/fixtures/test_agent.sh";

// Lines of a file.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(sd::readText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A JSON string literal of text.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A route table: the manifest path answers each manifest in turn (the last
// repeating); more are extra "path": route members.
std::string manifestRoutes(const std::vector<std::string>& manifests, const std::string& more = "") {
    std::string replies;
    for (const std::string& manifest : manifests) replies += (replies.empty() ? "" : ", ") + ("{\"body\": " + quoted(manifest) + "}");
    return std::string("{") + quoted(kManifestPath) + ": {\"replies\": [" + replies + "]}" +
           (more.empty() ? "" : ", " + more) + "}";
}

// A manifest naming the core archive at a path of the double.
std::string coreManifest(const std::string& path) {
    return "{\"updates\":[{\"module\":\"core\",\"url\":\"https://127.0.0.1:${port:https}" + path + "\"}]}";
}

// n copies of a plan line.
std::string repeated(const std::string& line, int n) {
    std::string plan;
    for (int i = 0; i < n; ++i) plan += line + "\n";
    return plan;
}

enum class Clock { System, Virtual };

// The updater, the test agent and its plan, and optionally the 2.0.0 marker.
class TestInstallation : public tov_shared::testing_support::Installation {
public:
    TestInstallation(const std::string& plan, bool marker, Clock clock = Clock::System) {
        addUpdater(clock == Clock::Virtual ? UPDATER_TESTCLOCK_EXECUTABLE : UPDATER_EXECUTABLE);
        addAgent(kAgentScript);
        if (marker) addVersionMarker("2.0.0");
        sd::writeText(path("plan"), plan);
    }
    // The arguments of each agent start.
    std::vector<std::string> runs() const {
        std::vector<std::string> arguments;
        for (const std::string& line : linesOf(path("runs.log"))) arguments.push_back(line.substr(line.find(' ') + 1));
        return arguments;
    }
    // The virtual clock's waits, in seconds.
    std::vector<int64_t> sleeps() const {
        std::vector<int64_t> seconds;
        for (const std::string& line : linesOf(path("clock.sleeps"))) seconds.push_back(std::stoll(line));
        return seconds;
    }
    std::string console() const { return sd::readText(path("console.log")); }
};

// How the update server is played.
struct Server {
    std::string routes;    // "" for no server: nothing answers at the host
    bool trusted = true;   // false: the updater's trust store holds another certificate
};

struct Outcome {
    int status = -1;  // the updater's exit status; 201 signalled, 202 still running at the limit
    pid_t pid = -1;
    std::vector<sd::Request> requests;  // what the double received
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const sd::Request& r : requests) n += r.path == path;
        return n;
    }
};

// Runs the updater with "host=" the double's manifest URL, in a namespace of
// its own, until it ends (bounded).
Outcome runUpdater(const TestInstallation& install, const Server& server = Server(),
                   std::chrono::seconds limit = std::chrono::seconds(90)) {
    sd::TempDir peer;
    sd::TempDir stranger;
    const std::string pidFile = install.path("updater.pid");
    Outcome outcome;
    outcome.status = sd::runInNamespace(
        [&] {
            std::unique_ptr<sd::Certificate> certificate;
            std::unique_ptr<sd::ServiceDouble> service;
            std::string host = "https://127.0.0.1:1/none";
            if (!server.routes.empty()) {
                certificate.reset(new sd::Certificate(peer));
                const sd::Certificate other(stranger);
                ::setenv("SSL_CERT_FILE", (server.trusted ? certificate->cert : other.cert).c_str(), 1);
                service.reset(new sd::ServiceDouble(peer, *certificate, server.routes));
                host = service->url(kManifestPath);
            }
            sd::ChildOptions options;
            options.outputPath = install.path("console.log");
            options.env = {"VESSOLIN_TEST_CLOCK=" + install.path("clock")};
            sd::ChildProcess updater({install.updaterPath, "host=" + host}, options);
            sd::writeText(pidFile, std::to_string(updater.pid()));
            const int code = updater.waitExitCode(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
            return code >= 0 ? code : 200 - code;
        },
        limit + std::chrono::seconds(30));
    const std::string pid = sd::readText(pidFile);
    outcome.pid = pid.empty() ? -1 : std::stoi(pid);
    outcome.requests = sd::ServiceDouble::parseLog(sd::readText(peer.file("requests.jsonl")));
    return outcome;
}

const std::string kPlainStart = "update=true detached=false";

TEST(WatchdogProcessTest, ExitCodesOfTheAgent) {
    struct Case {
        const char* plan;
        int status;
        std::size_t runs;
    } cases[] = {
        {"247\n", 0, 1},
        {"107\n", 1, 1},
        {"0\n255\n247\n", 0, 3},
        {"signal\nsignal\n247\n", 0, 3},
    };
    for (const Case& c : cases) {
        const TestInstallation install(c.plan, true);
        EXPECT_EQ(runUpdater(install).status, c.status) << c.plan;
        const std::vector<std::string> runs = install.runs();
        ASSERT_EQ(runs.size(), c.runs) << c.plan;
        for (const std::string& arguments : runs) EXPECT_EQ(arguments, kPlainStart) << c.plan;
    }
}

// 246 and a killing signal pause 30 s each before the next start: the
// production program, in real time.
TEST(WatchdogProcessTest, ListenerFailureAndSignalPauseThenRestart) {
    for (const char* plan : {"246\n247\n", "kill\n247\n"}) {
        const TestInstallation install(plan, true);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(runUpdater(install).status, 0) << plan;
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(install.runs().size(), 2u) << plan;
        EXPECT_GE(took, std::chrono::seconds(30)) << plan;
        EXPECT_LT(took, std::chrono::seconds(60)) << plan;
    }
}

TEST(WatchdogProcessTest, NoInstalledVersionAndNoUpdateEnds255) {
    const TestInstallation install("0\n", false);
    EXPECT_EQ(runUpdater(install).status, 255);
    EXPECT_TRUE(install.runs().empty());
}

// Five runs of 70 s each end the watchdog after the fifth; a run longer than
// 120 s among the five newest permits further restarts. Runs of 70 s apart
// reset the update throttle, so no throttle wait comes between.
TEST(WatchdogProcessTest, RestartLimit) {
    struct Case {
        std::string plan;
        std::size_t runs;
    } cases[] = {
        {repeated("0 70", 8), 5},
        {repeated("0 70", 3) + "0 130\n" + repeated("0 70", 8), 9},
        {repeated("0 121", 7) + "247\n", 8},
    };
    for (const Case& c : cases) {
        const TestInstallation install(c.plan, true, Clock::Virtual);
        EXPECT_EQ(runUpdater(install).status, 0) << c.plan;
        EXPECT_EQ(install.runs().size(), c.runs) << c.plan;
        EXPECT_TRUE(install.sleeps().empty()) << c.plan;
        const bool refused = install.console().find("Monitored restart count disallowed") != std::string::npos;
        EXPECT_EQ(refused, c.plan.find("247") == std::string::npos) << c.plan;
    }
}

// Signal restarts skip the restart limit (runs of 61 s would hit it); more
// than five of them within ten minutes pause 120 s before each next cycle.
TEST(WatchdogProcessTest, SignalRestartsPauseAfterABurst) {
    struct Case {
        int signals;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {5, {}},
        {7, {120, 120}},
    };
    for (const Case& c : cases) {
        const TestInstallation install(repeated("signal 61", c.signals) + "247\n", true, Clock::Virtual);
        EXPECT_EQ(runUpdater(install).status, 0) << c.signals;
        EXPECT_EQ(install.runs().size(), static_cast<std::size_t>(c.signals + 1)) << c.signals;
        EXPECT_EQ(install.sleeps(), c.sleeps) << c.signals;
        EXPECT_FALSE(std::filesystem::exists(install.appDir + "/vzu-signal"));
        EXPECT_EQ(tov_shared::testing_support::countOf(install.console(), "Update signal file removed: vzu-signal"),
                  static_cast<std::size_t>(c.signals));
    }
}

// The throttle's waits in a burst of quick signal restarts: 90 s from the
// fourth check within a minute, 30 s more each time.
TEST(WatchdogProcessTest, QuickSignalRestartsWaitForTheThrottle) {
    const TestInstallation install(repeated("signal", 5) + "247\n", true, Clock::Virtual);
    EXPECT_EQ(runUpdater(install).status, 0);
    EXPECT_EQ(install.runs().size(), 6u);
    EXPECT_EQ(install.sleeps(), (std::vector<int64_t>{90, 120, 150}));
}

// The "updateInfo" report names doc_convert with the version of its first
// version_ file, and nothing without the folder.
TEST(WatchdogProcessTest, OptionalModuleReport) {
    struct Case {
        bool module;
        std::string report;
    } cases[] = {
        {false, "[]"},
        {true, "[{\"module\":\"doc_convert\",\"version\":\"4.5.6\"}]"},
    };
    for (const Case& c : cases) {
        const TestInstallation install("247\n", true);
        if (c.module) {
            std::filesystem::create_directory(install.path("doc_convert"));
            sd::writeText(install.path("doc_convert/version_4.5.6"), "");
        }
        Server server;
        server.routes = manifestRoutes({"{}"});
        const Outcome outcome = runUpdater(install, server);
        EXPECT_EQ(outcome.status, 0);
        ASSERT_EQ(outcome.requestsTo(kManifestPath), 1u) << c.report;
        std::string param = quoted(c.report);
        param = param.substr(1, param.size() - 2);
        const std::string& entry = outcome.requests.front().entry;
        EXPECT_NE(entry.find("[\"updateInfo\", \"" + param + "\"]"), std::string::npos) << entry;
        EXPECT_EQ(install.runs(), std::vector<std::string>{kPlainStart});
    }
}

// A server whose certificate the trust store does not hold gets no request;
// the installed agent starts as it is.
TEST(WatchdogProcessTest, UntrustedServerIsNotAsked) {
    const TestInstallation install("247\n", true);
    Server server;
    server.routes = manifestRoutes({coreManifest("/core.zip")});
    server.trusted = false;
    const Outcome outcome = runUpdater(install, server);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.requests.empty());
    EXPECT_EQ(install.runs(), std::vector<std::string>{kPlainStart});
    EXPECT_TRUE(std::filesystem::exists(install.path("vessolin.version.2.0.0")));
    EXPECT_FALSE(std::filesystem::exists(install.path("update.zip")));
}

// A failing core download starts the installed agent; the next cycle within
// the 30 s postponement skips the download, the one after it retries. With
// nothing installed the updater ends with 255.
TEST(WatchdogProcessTest, FailingDownloadStartsTheAgentAndRetries) {
    struct Case {
        bool marker;
        const char* plan;
        int status;
        std::size_t runs;
        std::size_t archiveRequests;
    } cases[] = {
        {true, "0 10\n0 40\n247\n", 0, 3, 2},
        {false, "247\n", 255, 0, 1},
    };
    for (const Case& c : cases) {
        const TestInstallation install(c.plan, c.marker, Clock::Virtual);
        Server server;
        server.routes = manifestRoutes({coreManifest("/core.zip")}, "\"/core.zip\": {\"replies\": [{\"status\": 500}]}");
        const Outcome outcome = runUpdater(install, server);
        EXPECT_EQ(outcome.status, c.status) << c.plan;
        EXPECT_EQ(outcome.requestsTo(kManifestPath), std::max<std::size_t>(c.runs, 1)) << c.plan;
        EXPECT_EQ(outcome.requestsTo("/core.zip"), c.archiveRequests) << c.plan;
        EXPECT_EQ(install.runs(), std::vector<std::string>(c.runs, kPlainStart)) << c.plan;
        EXPECT_TRUE(install.sleeps().empty()) << c.plan;
        // The failures are counted in the status file.
        const std::string status = sd::readText(install.path("vessolin.update.status"));
        EXPECT_NE(status.find("version=2.0.0"), std::string::npos) << status;
        EXPECT_NE(status.find("attempts=" + std::to_string(c.archiveRequests)), std::string::npos) << status;
    }
}

// 100 cycles, each asking the server and failing the core download or
// postponing it: the updater's descriptor and thread counts, taken by the
// test agent at each start, never change.
TEST(WatchdogProcessTest, HundredCyclesLeakNoDescriptorsOrThreads) {
    const TestInstallation install(repeated("0 121", 100) + "247\n", true, Clock::Virtual);
    sd::writeText(install.path("count-parent"), "");
    Server server;
    server.routes = manifestRoutes({coreManifest("/core.zip"), "{}", coreManifest("/core.zip")},
                                   "\"/core.zip\": {\"replies\": [{\"status\": 500}]}");
    const Outcome outcome = runUpdater(install, server, std::chrono::seconds(240));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.requestsTo(kManifestPath), 101u);
    const std::vector<std::string> counts = linesOf(install.path("counts.log"));
    ASSERT_EQ(counts.size(), 101u);
    for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts.front()) << "cycle " << i + 1;
}

// A core update that stages a new updater: the agent is started in place
// (the updater's process id), hands over to the new updater, which starts
// with the first one's host= and runs the new agent.
TEST(WatchdogProcessTest, UpdaterUpdateKeepsTheProcessAndTheArguments) {
    const TestInstallation install("0\n247\n", true);
    sd::TempDir work;
    const std::string zip = work.file("core.zip");
    sd::writeText(work.file("spec.json"), "[{\"name\": \"vessolinapp/\"}, {\"name\": \"vessolin.3.1.22\", \"file\": \"" +
                                              kAgentScript + "\", \"mode\": 493}, {\"name\": \"updater\", \"file\": \"" +
                                              std::string(UPDATER_EXECUTABLE) + "\", \"mode\": 493}]");
    ASSERT_EQ(sd::run({"python3", std::string(TEST_SOURCE_DIR) + "/fixtures/make_zip.py", zip, work.file("spec.json")}), 0);
    Server server;
    server.routes = manifestRoutes({coreManifest("/core.zip"), "{}"},
                                   "\"/core.zip\": {\"replies\": [{\"file\": " + quoted(zip) + "}]}");
    const Outcome outcome = runUpdater(install, server);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> runs = linesOf(install.path("runs.log"));
    ASSERT_EQ(runs.size(), 2u);
    // The in-place start: the updater's own process id.
    EXPECT_EQ(runs[0], std::to_string(outcome.pid) + " update=true detached=true");
    EXPECT_EQ(runs[1].substr(runs[1].find(' ') + 1), kPlainStart);
    // The new updater asked the same server: host= came along.
    EXPECT_EQ(outcome.requestsTo(kManifestPath), 2u);
    EXPECT_TRUE(sd::readText(install.updaterPath) == sd::readText(UPDATER_EXECUTABLE));
    EXPECT_FALSE(std::filesystem::exists(install.path("updater")));
    EXPECT_TRUE(std::filesystem::exists(install.path("vessolin.version.3.1.22")));
}

}  // namespace
