// The built updater in a temporary installation (the common layout) with the
// test agent fixtures/test_agent.sh, run in a network namespace of the test's
// own with the service double as the update server, or with nothing
// answering. Tests of waits and of many cycles run vessolin_testclock, the
// same program on a virtual clock: the throttle, the postponement and the
// pauses keep their lengths in the updater's time without real waiting, and
// the test agent moves that clock on by the length of each run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iomanip>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "common/tests/Installation.h"
#include "common/tests/suite/TestPaths.h"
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

// The lines of text that hold what, in order.
std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) found.push_back(line);
    return found;
}

// The log's time of a console line ("dd-mm-yy HH:MM:SS", UTC), in seconds since the epoch; -1 when none.
int64_t loggedAt(const std::string& line) {
    std::tm parts{};
    std::istringstream in(line);
    in >> std::get_time(&parts, "%d-%m-%y %H:%M:%S");
    return in.fail() ? -1 : static_cast<int64_t>(::timegm(&parts));
}

// Seconds since the epoch as the updater names a time: "YYYY-MM-DD HH:MM:SS UTC".
std::string utcText(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm parts{};
    char text[32] = "";
    if (::gmtime_r(&time, &parts)) std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// A JSON string literal of text.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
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
    std::string host;      // when set, the host= URL in place of the double's or the default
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

// The double's certificate, made once for the test binary and only read: an
// openssl start less for each run.
const sd::Certificate& doubleCertificate() {
    static const sd::TempDir folder;
    static const sd::Certificate certificate(folder);
    return certificate;
}

// One run of the updater with "host=" the double's manifest URL, in a
// namespace of its own, started at once and collected by finish(), so that
// independent cases of a table run side by side. It ends by itself (bounded
// by limit); during, when given, runs in the namespace while the updater does.
class UpdaterRun {
public:
    UpdaterRun(const TestInstallation& install, const Server& server = Server(),
               std::chrono::seconds limit = std::chrono::seconds(90), const std::function<void()>& during = nullptr)
        : pidFile_(install.path("updater.pid")), limit_(limit) {
        if (!server.routes.empty()) doubleCertificate();  // made here, not once in each child
        std::fflush(nullptr);
        child_ = ::fork();
        if (child_ == 0) {
            int code = 125;
            if (::unshare(CLONE_NEWNET) == 0 && sd::prepareNamespace(false)) {
                try {
                    code = run(install, server, during);
                } catch (...) {
                    code = 124;
                }
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
    }
    ~UpdaterRun() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    UpdaterRun(const UpdaterRun&) = delete;
    UpdaterRun& operator=(const UpdaterRun&) = delete;

    // Waits for the namespace's process (the limit and 30 s more; killed
    // then, the status -1) and reads what the double received.
    Outcome finish() {
        Outcome outcome;
        if (child_ > 0) {
            int status = 0;
            if (tov_shared::testing_support::waitUntil([&] { return ::waitpid(child_, &status, WNOHANG) == child_; },
                                                       limit_ + std::chrono::seconds(30))) {
                outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                ::kill(child_, SIGKILL);
                ::waitpid(child_, &status, 0);
            }
            child_ = -1;
        }
        const std::string pid = sd::readText(pidFile_);
        outcome.pid = pid.empty() ? -1 : std::stoi(pid);
        outcome.requests = sd::ServiceDouble::parseLog(sd::readText(peer_.file("requests.jsonl")));
        return outcome;
    }

private:
    // In the namespace: the double, then the updater until it ends.
    int run(const TestInstallation& install, const Server& server, const std::function<void()>& during) {
        std::unique_ptr<sd::ServiceDouble> service;
        std::string host = "https://127.0.0.1:1/none";
        if (!server.routes.empty()) {
            const sd::Certificate& certificate = doubleCertificate();
            // The stranger's certificate only when it is the one trusted: openssl's start is not free.
            ::setenv("SSL_CERT_FILE", (server.trusted ? certificate.cert : sd::Certificate(stranger_).cert).c_str(),
                     1);
            service.reset(new sd::ServiceDouble(peer_, certificate, server.routes));
            host = service->url(kManifestPath);
        }
        if (!server.host.empty()) host = server.host;
        // For an updater a test starts again in the same namespace.
        sd::writeText(install.path("host.txt"), "host=" + host);
        sd::ChildOptions options;
        options.outputPath = install.path("console.log");
        options.env = {"VESSOLIN_TEST_CLOCK=" + install.path("clock")};
        sd::ChildProcess updater({install.updaterPath, "host=" + host}, options);
        sd::writeText(pidFile_, std::to_string(updater.pid()));
        if (during) during();
        const int code = updater.waitExitCode(std::chrono::duration_cast<std::chrono::milliseconds>(limit_));
        return code >= 0 ? code : 200 - code;
    }

    sd::TempDir peer_;
    sd::TempDir stranger_;
    const std::string pidFile_;
    const std::chrono::seconds limit_;
    pid_t child_ = -1;
};

Outcome runUpdater(const TestInstallation& install, const Server& server = Server(),
                   std::chrono::seconds limit = std::chrono::seconds(90),
                   const std::function<void()>& during = nullptr) {
    return UpdaterRun(install, server, limit, during).finish();
}

// Installations of a table's cases and their runs, all under way at once.
struct SideBySide {
    std::vector<std::unique_ptr<TestInstallation>> installs;
    std::vector<std::unique_ptr<UpdaterRun>> runs;
    const TestInstallation& add(std::unique_ptr<TestInstallation> install) {
        installs.push_back(std::move(install));
        return *installs.back();
    }
    void start(const TestInstallation& install, const Server& server = Server()) {
        runs.emplace_back(new UpdaterRun(install, server));
    }
    // The outcome of each run, in the order started.
    std::vector<Outcome> finish() {
        std::vector<Outcome> outcomes;
        for (const auto& run : runs) outcomes.push_back(run->finish());
        runs.clear();
        return outcomes;
    }
};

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
    SideBySide table;
    for (const Case& c : cases) table.start(table.add(std::make_unique<TestInstallation>(c.plan, true)));
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        EXPECT_EQ(outcomes[i].status, c.status) << c.plan;
        const std::vector<std::string> runs = install.runs();
        ASSERT_EQ(runs.size(), c.runs) << c.plan;
        for (const std::string& arguments : runs) EXPECT_EQ(arguments, kPlainStart) << c.plan;
    }
}

// 246 and a killing signal pause 30 s each before the next start: the
// production program, in real time, both at once.
TEST(WatchdogProcessTest, ListenerFailureAndSignalPauseThenRestart) {
    const char* const plans[] = {"246\n247\n", "kill\n247\n"};
    SideBySide table;
    const auto begin = std::chrono::steady_clock::now();
    for (const char* plan : plans) table.start(table.add(std::make_unique<TestInstallation>(plan, true)));
    for (std::size_t i = 0; i < std::size(plans); ++i) {
        const char* plan = plans[i];
        const TestInstallation& install = *table.installs[i];
        EXPECT_EQ(table.runs[i]->finish().status, 0) << plan;
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(install.runs().size(), 2u) << plan;
        EXPECT_GE(took, std::chrono::seconds(30)) << plan;
        EXPECT_LT(took, std::chrono::seconds(60)) << plan;
        // Said before the pause, with the time of the next start.
        const std::string how = plan[0] == 'k' ? "ended by signal 9" : "ended with exit status 246";
        const std::vector<std::string> warnings = linesWith(install.console(), "Version 2.0.0 " + how + " after ");
        ASSERT_EQ(warnings.size(), 1u) << install.console();
        EXPECT_NE(warnings[0].find("1 of 5 quick ends in a row; started again after a 30-second pause, at "),
                  std::string::npos) << warnings[0];
        const std::string console = install.console();
        EXPECT_LT(console.find(how), console.find("Sleeping for 30 seconds before retrying...")) << console;
    }
}

TEST(WatchdogProcessTest, NoInstalledVersionAndNoUpdateEnds255) {
    const TestInstallation install("0\n", false);
    EXPECT_EQ(runUpdater(install).status, 255);
    EXPECT_TRUE(install.runs().empty());
}

// Five runs of 70 s each end the watchdog after the fifth, with status 1; a run longer than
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
    SideBySide table;
    for (const Case& c : cases) table.start(table.add(std::make_unique<TestInstallation>(c.plan, true, Clock::Virtual)));
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        const bool refused = install.console().find("Monitored restart count disallowed") != std::string::npos;
        EXPECT_EQ(refused, c.plan.find("247") == std::string::npos) << c.plan;
        // The limit leaves no agent running: no success.
        EXPECT_EQ(outcomes[i].status, refused ? 1 : 0) << c.plan;
        EXPECT_EQ(install.runs().size(), c.runs) << c.plan;
        EXPECT_TRUE(install.sleeps().empty()) << c.plan;
    }
}

// Signal restarts skip the restart limit (runs of 61 s would hit it) and
// come at once, however many (runs 61 s apart reset the update throttle).
TEST(WatchdogProcessTest, SignalRestartsStartAtOnce) {
    struct Case {
        int signals;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {5, {}},
        {12, {}},
    };
    SideBySide table;
    for (const Case& c : cases)
        table.start(table.add(std::make_unique<TestInstallation>(repeated("signal 61", c.signals) + "247\n", true, Clock::Virtual)));
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        EXPECT_EQ(outcomes[i].status, 0) << c.signals;
        EXPECT_EQ(install.runs().size(), static_cast<std::size_t>(c.signals + 1)) << c.signals;
        EXPECT_EQ(install.sleeps(), c.sleeps) << c.signals;
        EXPECT_FALSE(std::filesystem::exists(install.appDir + "/vzu-signal"));
        EXPECT_EQ(tov_shared::testing_support::countOf(install.console(), "Update signal file removed: vzu-signal"),
                  static_cast<std::size_t>(c.signals));
    }
}

// A burst of quick signal restarts: from the fourth check within a minute
// the throttle skips the check instead of waiting, and the installed agent
// starts at once each time.
TEST(WatchdogProcessTest, QuickSignalRestartsSkipTheThrottledChecks) {
    const TestInstallation install(repeated("signal", 5) + "247\n", true, Clock::Virtual);
    Server server;
    server.routes = manifestRoutes({"{}"});
    const Outcome outcome = runUpdater(install, server);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(install.runs().size(), 6u);
    EXPECT_TRUE(install.sleeps().empty());
    EXPECT_EQ(outcome.requestsTo(kManifestPath), 3u);
    EXPECT_EQ(tov_shared::testing_support::countOf(install.console(), "Update check skipped by the update throttle"), 3u);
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
    SideBySide table;
    for (const Case& c : cases) {
        const TestInstallation& install = table.add(std::make_unique<TestInstallation>("247\n", true));
        if (c.module) {
            std::filesystem::create_directory(install.path("doc_convert"));
            sd::writeText(install.path("doc_convert/version_4.5.6"), "");
        }
        Server server;
        server.routes = manifestRoutes({"{}"});
        table.start(install, server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        const Outcome& outcome = outcomes[i];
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
// nothing installed the check is repeated; once the server names no core
// archive the updater ends with 255.
TEST(WatchdogProcessTest, FailingDownloadStartsTheAgentAndRetries) {
    struct Case {
        bool marker;
        const char* plan;
        int status;
        std::size_t runs;
        std::size_t archiveRequests;
        std::size_t manifestRequests;
    } cases[] = {
        {true, "0 10\n0 40\n247\n", 0, 3, 2, 3},
        // Nothing installed: the check again at once, until the server names no core archive.
        {false, "247\n", 255, 0, 1, 2},
    };
    SideBySide table;
    for (const Case& c : cases) {
        Server server;
        server.routes = manifestRoutes(c.marker ? std::vector<std::string>{coreManifest("/core.zip")}
                                                : std::vector<std::string>{coreManifest("/core.zip"), "{}"},
                                       "\"/core.zip\": {\"replies\": [{\"status\": 500}]}");
        table.start(table.add(std::make_unique<TestInstallation>(c.plan, c.marker, Clock::Virtual)), server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        const Outcome& outcome = outcomes[i];
        EXPECT_EQ(outcome.status, c.status) << c.plan;
        EXPECT_EQ(outcome.requestsTo(kManifestPath), c.manifestRequests) << c.plan;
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
    ASSERT_EQ(sd::run({"python3", "-I", "-S", std::string(TEST_SOURCE_DIR) + "/fixtures/make_zip.py", zip, work.file("spec.json")}), 0);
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
    // host= came along to the new updater, which runs 3.1.22 on trial
    // without asking the server first.
    EXPECT_EQ(tov_shared::testing_support::countOf(install.console(), "Update host override set: https://127.0.0.1:"), 2u);
    EXPECT_EQ(outcome.requestsTo(kManifestPath), 1u);
    EXPECT_TRUE(sd::readText(install.updaterPath) == sd::readText(UPDATER_EXECUTABLE));
    EXPECT_FALSE(std::filesystem::exists(install.path("updater")));
    EXPECT_TRUE(std::filesystem::exists(install.path("vessolin.version.3.1.22")));
}

// A zip from make_zip.py entries (JSON objects), in work.
std::string makeZip(const sd::TempDir& work, const std::string& name, const std::vector<std::string>& entries) {
    std::string spec = "[";
    for (const std::string& entry : entries) spec += (spec.size() > 1 ? ", " : "") + entry;
    sd::writeText(work.file(name + ".json"), spec + "]");
    const std::string zip = work.file(name);
    EXPECT_EQ(sd::run({"python3", "-I", "-S", std::string(TEST_SOURCE_DIR) + "/fixtures/make_zip.py", zip, work.file(name + ".json")}), 0);
    return zip;
}
std::string fileEntry(const std::string& name, const std::string& path) {
    return "{\"name\": " + quoted(name) + ", \"file\": " + quoted(path) + ", \"mode\": 493}";
}
std::string dataEntry(const std::string& name, const std::string& data) {
    return "{\"name\": " + quoted(name) + ", \"data\": " + quoted(data) + "}";
}
// A manifest offering version as the core archive at a path of the double.
std::string offerOf(const std::string& version, const std::string& path) {
    return "{\"updates\":[{\"module\":\"core\",\"version\":\"" + version + "\",\"url\":\"https://127.0.0.1:${port:https}" +
           path + "\"}]}";
}
std::string archiveRoute(const std::string& zip) {
    return "\"/core.zip\": {\"replies\": [{\"file\": " + quoted(zip) + "}]}";
}
const std::string kBrokenAgent = std::string(TEST_SOURCE_DIR) + "/fixtures/broken_agent.sh";

// 2.0.1 installed; a server that offers 2.0.2, with agent as its agent
// executable, then nothing. work keeps the archive.
Server offering202(const TestInstallation& install, const sd::TempDir& work, const std::string& agent) {
    install.addVersionMarker("2.0.1");
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}", fileEntry("vessolin.2.0.2", agent)});
    Server server;
    server.routes = manifestRoutes({offerOf("2.0.2", "/core.zip"), "{}"}, archiveRoute(zip));
    return server;
}

// One GET of path from the "serve" agent's admin port (127.0.0.1:4008 of
// the namespace it runs in): true with its body for a 200 reply. Each
// socket wait is bounded by 5 s.
bool askAdmin(const std::string& path, std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4008);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:4008\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            // HTTP/1.0: the agent closes after its reply.
            char buffer[4096];
            ssize_t n = 0;
            for (int reads = 0; reads < 256 && (n = ::read(fd, buffer, sizeof(buffer))) > 0; ++reads)
                reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t headersEnd = reply.find("\r\n\r\n");
    const std::size_t statusEnd = reply.find("\r\n");
    if (headersEnd == std::string::npos || reply.substr(0, statusEnd).find(" 200 ") == std::string::npos) return false;
    body = reply.substr(headersEnd + 4);
    return true;
}

// Waits (bounded) until the "serve" agent's admin port answers, writes its
// answer ("" for none) to answerFile and stops the agent, unless keep.
void askAdminUntilAnswered(const std::string& answerFile, bool keep = false) {
    std::string body;
    tov_shared::testing_support::waitUntil([&] { return askAdmin("/", body); }, std::chrono::seconds(90));
    sd::writeText(answerFile, body);
    std::string unused;
    if (!keep) askAdmin("/stop", unused);
}

// The "serve" agent's process id, "" when none answers.
std::string servingAgent() {
    std::string pid;
    return askAdmin("/pid", pid) ? pid : std::string();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// 2.0.2's agent ends with 1 at once: after its fifth quick end 2.0.1 is put
// back whole, runs again and answers on its admin port; the failure counts
// against 2.0.2, and the next cycle postpones 2.0.2 instead of installing it.
TEST(WatchdogProcessTest, AnUpdateWhoseAgentEndsAtOnceIsRolledBack) {
    const TestInstallation install("serve\n", false, Clock::Virtual);
    install.addVersionMarker("2.0.1");
    sd::writeText(install.appDir + "/old.txt", "old");
    sd::TempDir work;
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}", dataEntry("vessolinapp/new.txt", "new"),
                                                       fileEntry("vessolin.2.0.2", kBrokenAgent)});
    Server server;
    const std::string offer = offerOf("2.0.2", "/core.zip");
    server.routes = manifestRoutes({offer, "{}", "{}", "{}", "{}", offer}, archiveRoute(zip));
    const std::string answer = install.path("admin.txt");
    const Outcome outcome = runUpdater(install, server, std::chrono::seconds(150), [&] {
        askAdminUntilAnswered(answer);
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(linesOf(install.path("broken.log")).size(), 5u);
    EXPECT_EQ(sd::readText(answer), "vessolin.version.2.0.1");
    EXPECT_EQ(sd::readText(install.agentPath), sd::readText(kAgentScript));
    EXPECT_EQ(sd::readText(install.appDir + "/old.txt"), "old");
    EXPECT_FALSE(exists(install.appDir + "/new.txt"));
    EXPECT_FALSE(exists(install.appDir + ".old"));
    const std::string console = install.console();
    EXPECT_NE(console.find("Version 2.0.2 ended within 120 seconds on each of its first 5 starts; restoring version 2.0.1"),
              std::string::npos) << console;
    const std::string status = sd::readText(install.path("vessolin.update.status"));
    EXPECT_EQ(status.rfind("version=2.0.2\nattempts=1\n", 0), 0u) << status;
    // No update check during the trial nor before the restored agent starts.
    EXPECT_EQ(outcome.requestsTo(kManifestPath), 1u);
    EXPECT_EQ(outcome.requestsTo("/core.zip"), 1u);
}

// A broken 2.0.2 (its agent ends at once, after 61 s or none in the
// updater's time) is rolled back, and stays out while the server offers it,
// in this updater and in one started afterwards; 2.0.1 starts with no wait
// after the trial fails, and no throttle wait comes between the tries.
TEST(WatchdogProcessTest, ARolledBackVersionStaysOutWhileItIsOffered) {
    const char* const brokenSecondsOfCase[] = {"61", "0"};
    sd::TempDir work;
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}", fileEntry("vessolin.2.0.2", kBrokenAgent)});
    Server server;
    server.routes = manifestRoutes({offerOf("2.0.2", "/core.zip")}, archiveRoute(zip));
    SideBySide table;
    for (const char* brokenSeconds : brokenSecondsOfCase) {
        const TestInstallation& install =
            table.add(std::make_unique<TestInstallation>("0 200\n0 200\n247\n0 200\n247\n", false, Clock::Virtual));
        install.addVersionMarker("2.0.1");
        sd::writeText(install.path("broken-seconds"), brokenSeconds);
        table.start(install, server);
    }
    const std::vector<Outcome> firstRuns = table.finish();
    for (std::size_t i = 0; i < std::size(brokenSecondsOfCase); ++i) {
        const char* brokenSeconds = brokenSecondsOfCase[i];
        const TestInstallation& install = *table.installs[i];
        const Outcome& first = firstRuns[i];
        EXPECT_EQ(first.status, 0) << brokenSeconds;
        EXPECT_EQ(first.requestsTo("/core.zip"), 1u) << brokenSeconds;
        EXPECT_EQ(linesOf(install.path("broken.log")).size(), 5u) << brokenSeconds;
        EXPECT_EQ(install.runs().size(), 3u) << brokenSeconds;
        EXPECT_TRUE(install.sleeps().empty()) << brokenSeconds;
        EXPECT_TRUE(exists(install.path("vessolin.version.2.0.1"))) << brokenSeconds;
        const std::string console = install.console();
        EXPECT_NE(console.find("Version 2.0.2 is not installed again for 7200 seconds"), std::string::npos) << console;
        EXPECT_NE(console.find("Postponing update attempt for"), std::string::npos) << console;
    }

    // A new updater reads the record back.
    for (const auto& install : table.installs) table.start(*install, server);
    const std::vector<Outcome> secondRuns = table.finish();
    for (std::size_t i = 0; i < std::size(brokenSecondsOfCase); ++i) {
        const char* brokenSeconds = brokenSecondsOfCase[i];
        const TestInstallation& install = *table.installs[i];
        const Outcome& second = secondRuns[i];
        EXPECT_EQ(second.status, 0) << brokenSeconds;
        EXPECT_EQ(second.requestsTo("/core.zip"), 0u) << brokenSeconds;
        EXPECT_EQ(linesOf(install.path("broken.log")).size(), 5u) << brokenSeconds;
        EXPECT_EQ(install.runs().size(), 5u) << brokenSeconds;
        const std::string status = sd::readText(install.path("vessolin.update.status"));
        EXPECT_EQ(status.rfind("version=2.0.2\nattempts=1\n", 0), 0u) << status;
    }
}

// Whether the process pid (a child of the caller) has ended; it stays to be collected.
bool ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

enum class Broken { AtOnce, After30, NotExecutable };

// 2.0.0 asks for an update after running a while; the 2.0.1 it gets is
// broken. Whatever the timings, 2.0.0 runs again whole within the trial
// (no pause between), the updater lives from the first quick end until then
// (or is only the test's own stop and start again), and 2.0.1 is not
// installed again while the server keeps offering it.
TEST(WatchdogProcessTest, ABrokenUpdateGivesWayToThePreviousVersionWhateverTheTimings) {
    struct Case {
        int oldSeconds;
        Broken broken;
        bool restart;  // SIGTERM to the updater at 2.0.1's third start, then a new one
    };
    std::vector<Case> cases;
    for (int oldSeconds : {1, 14, 119, 121})
        for (Broken broken : {Broken::AtOnce, Broken::After30, Broken::NotExecutable})
            for (bool restart : {false, true})
                // An agent that cannot be executed gives way at its first end: no middle to stop in.
                if (!restart || broken != Broken::NotExecutable) cases.push_back({oldSeconds, broken, restart});
    const auto name = [](const Case& c) {
        return std::to_string(c.oldSeconds) + " s, " +
               (c.broken == Broken::AtOnce ? "at once" : c.broken == Broken::After30 ? "after 30 s" : "not executable") +
               (c.restart ? ", restarted" : "");
    };
    sd::TempDir work;
    const std::string brokenZip = makeZip(work, "broken.zip", {"{\"name\": \"vessolinapp/\"}", dataEntry("vessolinapp/new.txt", "new"),
                                                               fileEntry("vessolin.2.0.1", kBrokenAgent)});
    const std::string unrunnableZip = makeZip(work, "unrunnable.zip", {"{\"name\": \"vessolinapp/\"}", dataEntry("vessolinapp/new.txt", "new"),
                                                                       dataEntry("vessolin.2.0.1", "not a program\n")});
    std::vector<std::unique_ptr<TestInstallation>> installs;
    std::vector<std::unique_ptr<UpdaterRun>> runs;
    for (const Case& c : cases) {
        installs.push_back(std::make_unique<TestInstallation>("signal " + std::to_string(c.oldSeconds) + "\n0 200\nserve\n",
                                                              true, Clock::Virtual));
        const TestInstallation& install = *installs.back();
        sd::writeText(install.appDir + "/old.txt", "old");
        sd::writeText(install.path("broken-seconds"), c.broken == Broken::After30 ? "30" : "0");
        if (c.restart) sd::writeText(install.path("broken-hold"), "3");
        Server server;
        // Nothing at the first check; 2.0.1 from the check 2.0.0 asks for on.
        server.routes = manifestRoutes({"{}", offerOf("2.0.1", "/core.zip")},
                                       archiveRoute(c.broken == Broken::NotExecutable ? unrunnableZip : brokenZip));
        const bool restart = c.restart;
        runs.emplace_back(new UpdaterRun(install, server, std::chrono::seconds(420), [&install, restart] {
            const auto note = [&](const std::string& what, const std::string& text) { sd::writeText(install.path(what), text); };
            pid_t current = std::stoi(sd::readText(install.path("updater.pid")));
            sd::ChildOptions options;
            options.env = {"VESSOLIN_TEST_CLOCK=" + install.path("clock")};
            options.outputPath = install.path("console2.log");
            std::unique_ptr<sd::ChildProcess> second;
            if (restart) {
                tov_shared::testing_support::waitUntil([&] { return linesOf(install.path("broken.log")).size() >= 3; },
                                                       std::chrono::seconds(120));
                ::kill(current, SIGTERM);
                tov_shared::testing_support::waitUntil([&] { return ended(current); }, std::chrono::seconds(120));
                second.reset(new sd::ChildProcess({install.updaterPath, sd::readText(install.path("host.txt"))}, options));
                current = second->pid();
            }
            bool gap = false;
            std::string body;
            tov_shared::testing_support::waitUntil(
                [&] {
                    gap = ended(current);
                    return gap || (askAdmin("/", body) && body == "vessolin.version.2.0.0");
                },
                std::chrono::seconds(240), std::chrono::milliseconds(50));
            note("served.txt", body);
            note("gap.txt", gap ? "yes" : "no");
            ::kill(current, SIGTERM);
            if (second) note("second-status.txt", std::to_string(second->waitExitCode(std::chrono::seconds(120))));
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *installs[i];
        const Outcome outcome = runs[i]->finish();
        const std::string console = install.console() + sd::readText(install.path("console2.log"));
        EXPECT_EQ(sd::readText(install.path("gap.txt")), "no") << name(c) << "\n" << console;
        EXPECT_EQ(sd::readText(install.path("served.txt")), "vessolin.version.2.0.0") << name(c);
        EXPECT_EQ(outcome.status, 0) << name(c);
        if (c.restart) {
            EXPECT_EQ(sd::readText(install.path("second-status.txt")), "0") << name(c);
        }
        EXPECT_EQ(sd::readText(install.agentPath), sd::readText(kAgentScript)) << name(c);
        EXPECT_EQ(sd::readText(install.appDir + "/old.txt"), "old") << name(c);
        EXPECT_FALSE(exists(install.appDir + "/new.txt")) << name(c);
        EXPECT_FALSE(exists(install.appDir + ".old")) << name(c);
        EXPECT_FALSE(exists(install.path("vessolin.version.2.0.1"))) << name(c);
        // Offered at every check, fetched once.
        EXPECT_EQ(outcome.requestsTo("/core.zip"), 1u) << name(c);
        EXPECT_GE(outcome.requestsTo(kManifestPath), 3u) << name(c);
        const std::size_t brokenRuns = c.broken == Broken::NotExecutable ? 0 : c.restart ? 6 : 5;
        EXPECT_EQ(linesOf(install.path("broken.log")).size(), brokenRuns) << name(c);
        // The restored version started at once: no throttle wait nor pause anywhere.
        EXPECT_TRUE(install.sleeps().empty()) << name(c);
        const std::string status = sd::readText(install.path("vessolin.update.status"));
        EXPECT_EQ(status.rfind("version=2.0.1\nattempts=1\n", 0), 0u) << name(c) << ": " << status;
        EXPECT_NE(console.find("; restoring version 2.0.0"), std::string::npos) << name(c);
    }
}

// An installed version, not on trial, that keeps ending: each quick end is
// a WARNING naming the version, its exit status and when it is started
// again, at once (no throttle wait spaces the starts out); after five the
// updater ends with 1 and the reason, whether the runs take no time or 70 s.
// An update signal file that cannot be removed (a folder with a file in it)
// ends nothing: the agent is started again as after any end.
TEST(WatchdogProcessTest, ACrashLoopNotOnTrialNeverEndsWithSuccess) {
    struct Case {
        std::string plan;
        bool stuckSignal;
        std::size_t supervisedRuns;  // runs up to the plan's "serve"; 0: the updater ends first
    } cases[] = {
        {repeated("1", 10) + "serve\n", false, 0},
        {repeated("1 70", 8), false, 0},
        {"0 200\n0 200\nserve\n", true, 3},
    };
    SideBySide table;
    for (const Case& c : cases) {
        const TestInstallation& install = table.add(std::make_unique<TestInstallation>(c.plan, true, Clock::Virtual));
        if (c.stuckSignal) {
            std::filesystem::create_directory(install.appDir + "/vzu-signal");
            sd::writeText(install.appDir + "/vzu-signal/stuck", "");
        }
        table.runs.emplace_back(new UpdaterRun(install, Server(), std::chrono::seconds(300), [&install] {
            const pid_t updater = std::stoi(sd::readText(install.path("updater.pid")));
            std::string body;
            const bool served = tov_shared::testing_support::waitUntil(
                [&] { return ended(updater) || askAdmin("/", body); }, std::chrono::seconds(240), std::chrono::milliseconds(50));
            sd::writeText(install.path("served.txt"), served && !ended(updater) ? "yes" : "no");
            ::kill(updater, SIGTERM);
        }));
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        const std::string console = install.console();
        EXPECT_EQ(sd::readText(install.path("served.txt")), c.supervisedRuns ? "yes" : "no") << c.plan << console;
        if (c.supervisedRuns) {
            EXPECT_EQ(outcomes[i].status, 0) << c.plan;  // the test's stop
            EXPECT_EQ(install.runs().size(), c.supervisedRuns) << c.plan;
            continue;
        }
        EXPECT_EQ(outcomes[i].status, 1) << c.plan << console;
        EXPECT_EQ(install.runs().size(), 5u) << c.plan;
        EXPECT_TRUE(install.sleeps().empty()) << c.plan;
        // One WARNING per quick end; each but the last names the next start's time.
        const std::vector<std::string> warnings = linesWith(console, "Version 2.0.0 ended with exit status 1 after ");
        const std::vector<std::string> starts = linesWith(console, "Starting main updater process, epoch seconds=");
        ASSERT_EQ(warnings.size(), 5u) << console;
        ASSERT_EQ(starts.size(), 5u) << console;
        for (const std::string& warning : warnings) EXPECT_NE(warning.find(" [WARNING] "), std::string::npos) << warning;
        for (std::size_t n = 0; n < 4; ++n) {
            const std::string& start = starts[n + 1];
            const int64_t next = std::stoll(start.substr(start.find("seconds=") + 8));
            const std::size_t at = warnings[n].find("; started again at once, at ");
            ASSERT_NE(at, std::string::npos) << warnings[n];
            const std::string named = warnings[n].substr(at + 28);
            EXPECT_TRUE(named == utcText(next) || named == utcText(next - 1)) << warnings[n] << "\n" << start;
            EXPECT_NE(warnings[n].find(std::to_string(n + 1) + " of 5 quick ends in a row"), std::string::npos)
                << warnings[n];
        }
        EXPECT_NE(warnings[4].find("5 of 5 quick ends in a row; not started again"), std::string::npos) << warnings[4];
        EXPECT_NE(console.find("Version 2.0.0 ended within 120 seconds of each of its last 5 starts; no version left to run"),
                  std::string::npos) << console;
        EXPECT_NE(console.find("Updater exiting with code=1"), std::string::npos) << console;
    }
}

// Seven updater starts in a row, each running the agent (as restarts by
// hand): from the fourth on the throttle skips the update check, says when
// the next may run, and the agent starts at once; the server hears from the
// updater again only once the wait has passed, in the seventh's next cycle.
// Only the seventh has a server to ask: the throttle counts the checks
// before, answered or not, and fewer doubles to start keep the seven
// starts close together in real time.
TEST(WatchdogProcessTest, AThrottledCheckIsSkippedAndTheAgentStartsAtOnce) {
    const TestInstallation install(repeated("247", 6) + "0 200\n247\n", true, Clock::Virtual);
    Server server;
    server.routes = manifestRoutes({"{}"});
    std::vector<std::string> consoles;
    std::size_t requests = 0;
    for (int start = 0; start < 7; ++start) {
        const Outcome outcome = runUpdater(install, start == 6 ? server : Server());
        EXPECT_EQ(outcome.status, 0) << start + 1;
        requests = outcome.requestsTo(kManifestPath);
        consoles.push_back(install.console());
    }
    EXPECT_EQ(install.runs().size(), 8u);
    // No wait anywhere, in the updater's time.
    EXPECT_TRUE(install.sleeps().empty());
    const std::string skipped = "Update check skipped by the update throttle; the next check may run at ";
    const std::string checking = "Checking for update availability";
    for (std::size_t n = 0; n < 6; ++n) {
        EXPECT_EQ(tov_shared::testing_support::countOf(consoles[n], skipped), n < 3 ? 0u : 1u) << consoles[n];
        EXPECT_EQ(tov_shared::testing_support::countOf(consoles[n], checking), n < 3 ? 1u : 0u) << consoles[n];
    }
    // The fourth's wait of 90 s, named by each skipped check.
    const std::vector<std::string> fourth = linesWith(consoles[3], skipped);
    ASSERT_EQ(fourth.size(), 1u);
    const std::string due = fourth[0].substr(fourth[0].find(skipped) + skipped.size(), 23);
    for (std::size_t n = 4; n < consoles.size(); ++n) EXPECT_NE(consoles[n].find(skipped + due), std::string::npos);
    const std::string& seventh = consoles[6];
    const std::vector<std::string> begun = linesWith(seventh, "Starting main updater process, epoch seconds=");
    const std::vector<std::string> executing = linesWith(seventh, "Waiting for child process id=");
    ASSERT_EQ(begun.size(), 2u) << seventh;
    ASSERT_EQ(executing.size(), 2u) << seventh;
    EXPECT_LE(loggedAt(executing[0]) - loggedAt(begun[0]), 2) << seventh;
    EXPECT_NE(seventh.find("version 2.0.0 starts now"), std::string::npos) << seventh;
    // The next check, 200 s later, after the wait: the server is asked, and nothing waited for.
    const int64_t second = std::stoll(begun[1].substr(begun[1].find("seconds=") + 8));
    EXPECT_GE(utcText(second), due) << seventh;
    EXPECT_EQ(tov_shared::testing_support::countOf(seventh, skipped), 1u) << seventh;
    EXPECT_EQ(tov_shared::testing_support::countOf(seventh, checking), 1u) << seventh;
    EXPECT_EQ(requests, 1u) << seventh;
    EXPECT_EQ(seventh.find("Caculated time to wait for update throttle="), std::string::npos) << seventh;
}

// An agent that cannot be executed, installed (started by the forked
// child) or just updated with a staged updater (started in place): the
// version that failed to start is named with the reason, and only the
// updater's own end says "exiting".
TEST(WatchdogProcessTest, AVersionThatCannotBeExecutedIsNamedAndOnlyTheEndSaysExiting) {
    struct Case {
        bool inPlace;
        int status;
        const char* failed;
    } cases[] = {
        {false, 1, "Version 2.0.0 could not be started: Exec format error"},
        {true, 107, "Version 3.1.22 could not be started: Exec format error"},
    };
    sd::TempDir work;
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}", "{\"name\": \"vessolin.3.1.22\", \"data\": " + quoted("not a program\n") + ", \"mode\": 493}",
                                                       fileEntry("updater", UPDATER_EXECUTABLE)});
    SideBySide table;
    for (const Case& c : cases) {
        const TestInstallation& install = table.add(std::make_unique<TestInstallation>("247\n", true, Clock::Virtual));
        Server server;
        if (c.inPlace) {
            server.routes = manifestRoutes({offerOf("3.1.22", "/core.zip"), "{}"}, archiveRoute(zip));
        } else {
            sd::writeText(install.agentPath, "not a program\n");
            ::chmod(install.agentPath.c_str(), 0755);
        }
        table.start(install, server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string console = table.installs[i]->console();
        EXPECT_EQ(outcomes[i].status, c.status) << console;
        const std::size_t failed = console.find(c.failed);
        EXPECT_NE(failed, std::string::npos) << console;
        const std::vector<std::string> exiting = linesWith(console, "Updater exiting");
        ASSERT_EQ(exiting.size(), 1u) << console;
        EXPECT_NE(exiting[0].find("Updater exiting with code=" + std::to_string(c.status)), std::string::npos) << console;
        EXPECT_GT(console.find("Updater exiting"), failed) << console;
    }
}

// An update check that fails says so with its cause, and the installed
// version runs; it never says there is no update.
TEST(WatchdogProcessTest, AFailedCheckSaysWhy) {
    struct Case {
        std::string host;
        bool server;
        bool trusted;
        std::string line;
    } cases[] = {
        {"https://update.example.test/zcweb/device/ajax/update", false, true,
         "Update check failed: the name update.example.test could not be resolved; the installed version keeps running"},
        {"https://127.0.0.1:1/none", false, true,
         "Update check failed: no connection to the update server at 127.0.0.1:1; the installed version keeps running"},
        {"", true, false,
         "Update check failed: the update server's certificate was not accepted; the installed version keeps running"},
    };
    SideBySide table;
    for (const Case& c : cases) {
        Server server;
        server.host = c.host;
        if (c.server) server.routes = manifestRoutes({"{}"});
        server.trusted = c.trusted;
        table.start(table.add(std::make_unique<TestInstallation>("247\n", true, Clock::Virtual)), server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string console = table.installs[i]->console();
        EXPECT_EQ(outcomes[i].status, 0) << c.line;
        EXPECT_EQ(table.installs[i]->runs(), std::vector<std::string>{kPlainStart}) << c.line;
        const std::vector<std::string> failed = linesWith(console, c.line);
        ASSERT_EQ(failed.size(), 1u) << console;
        EXPECT_NE(failed[0].find(" [WARNING] "), std::string::npos) << failed[0];
        EXPECT_EQ(console.find("No update available"), std::string::npos) << console;
    }
}

// The server offers the installed 2.0.0 again: nothing to do and nothing
// counted, at every check; named in the manifest, its archive is not fetched.
TEST(WatchdogProcessTest, TheInstalledVersionOfferedAgainIsNothingToDo) {
    struct Case {
        bool named;
        std::size_t archiveRequests;
    } cases[] = {
        {true, 0},
        {false, 2},
    };
    sd::TempDir work;
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}", fileEntry("vessolin.2.0.0", kAgentScript)});
    SideBySide table;
    for (const Case& c : cases) {
        Server server;
        server.routes = manifestRoutes({c.named ? offerOf("2.0.0", "/core.zip") : coreManifest("/core.zip")}, archiveRoute(zip));
        table.start(table.add(std::make_unique<TestInstallation>("0 200\n247\n", true, Clock::Virtual)), server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        const Outcome& outcome = outcomes[i];
        const std::string console = install.console();
        EXPECT_EQ(outcome.status, 0) << c.named;
        EXPECT_EQ(install.runs().size(), 2u) << c.named;
        EXPECT_EQ(outcome.requestsTo(kManifestPath), 2u) << c.named;
        EXPECT_EQ(outcome.requestsTo("/core.zip"), c.archiveRequests) << c.named;
        EXPECT_EQ(tov_shared::testing_support::countOf(console, "2.0.0 is already installed; nothing to do"), 2u) << console;
        EXPECT_EQ(console.find("failed"), std::string::npos) << console;
        EXPECT_EQ(console.find("decompression"), std::string::npos) << console;
        EXPECT_FALSE(exists(install.path("vessolin.update.status"))) << c.named;
        EXPECT_TRUE(exists(install.path("vessolin.version.2.0.0"))) << c.named;
    }
}

// A good 2.0.2 whose ends name its surroundings (port in use, an update
// request) as often as a broken one would end is kept: only its two own
// quick ends count.
TEST(WatchdogProcessTest, EndsOfTheSurroundingsDoNotCountAgainstATrial) {
    const char* const plans[] = {
        "246 100\n246 100\n246 100\n246 100\n246 100\n247\n",
        "246 100\n1 10\nsignal 10\n246 100\n1 10\n247\n",
    };
    SideBySide table;
    sd::TempDir works[std::size(plans)];
    for (std::size_t i = 0; i < std::size(plans); ++i) {
        const TestInstallation& install = table.add(std::make_unique<TestInstallation>(plans[i], false, Clock::Virtual));
        table.start(install, offering202(install, works[i], kAgentScript));
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(plans); ++i) {
        const char* plan = plans[i];
        const TestInstallation& install = *table.installs[i];
        EXPECT_EQ(outcomes[i].status, 0) << plan;
        EXPECT_EQ(install.runs().size(), 6u) << plan;
        EXPECT_TRUE(exists(install.path("vessolin.version.2.0.2"))) << plan;
        EXPECT_FALSE(exists(install.path("vessolin.version.2.0.1"))) << plan;
        // Still on trial: no run was a long one.
        EXPECT_TRUE(exists(install.appDir + ".old")) << plan;
        EXPECT_EQ(sd::readText(install.path("vessolin.update.status")), "") << plan;
        EXPECT_NE(install.console().find("Version 2.0.2 ended because its administration port was in use; not counted"),
                  std::string::npos) << plan;
    }
}

// 2.0.2's agent runs 130 s: the backup of 2.0.1 goes. The next manifest
// request names 2.0.2 in its User-Agent.
TEST(WatchdogProcessTest, AnUpdateWhoseAgentRunsPastTheThresholdDropsTheBackup) {
    const TestInstallation install("0 10\nsignal 130\n247\n", false, Clock::Virtual);
    sd::TempDir work;
    const Server server = offering202(install, work, kAgentScript);
    const Outcome outcome = runUpdater(install, server);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(install.runs().size(), 3u);
    EXPECT_FALSE(exists(install.appDir + ".old"));
    EXPECT_TRUE(exists(install.path("vessolin.version.2.0.2")));
    EXPECT_FALSE(exists(install.path("vessolin.version.2.0.1")));
    const std::string console = install.console();
    // Kept over the quick first run, dropped after the long second one.
    EXPECT_NE(console.find("Version 2.0.2 ended within 120 seconds, 1 of 5 times"), std::string::npos) << console;
    EXPECT_NE(console.find("Version 2.0.2 ran past 120 seconds; removing the backup of version 2.0.1"), std::string::npos);
    std::vector<std::string> agents;
    for (const sd::Request& r : outcome.requests)
        if (r.path == kManifestPath) agents.push_back(r.entry);
    // The run on trial needs no update check before it.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_NE(agents[0].find("(Release; 2.0.1)"), std::string::npos) << agents[0];
    EXPECT_NE(agents[1].find("(Release; 2.0.2)"), std::string::npos) << agents[1];
}

// The updater killed by the new installation's hook, after the install and
// before the first start: the next updater keeps the trial and runs 2.0.2.
TEST(WatchdogProcessTest, AnUpdaterKilledBeforeTheFirstStartLeavesARunnableAgent) {
    const TestInstallation install("247\n", false, Clock::Virtual);
    install.addVersionMarker("2.0.1");
    sd::TempDir work;
    const std::string hook = "#!/bin/sh\n[ \"$1\" = postprocess ] && kill -KILL $PPID\n";
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}",
                                                       "{\"name\": \"vessolinapp/process.sh\", \"data\": " + quoted(hook) + ", \"mode\": 493}",
                                                       fileEntry("vessolin.2.0.2", kAgentScript)});
    Server server;
    server.routes = manifestRoutes({offerOf("2.0.2", "/core.zip")}, archiveRoute(zip));
    EXPECT_EQ(runUpdater(install, server).status, 201);  // signalled
    EXPECT_TRUE(install.runs().empty());
    EXPECT_TRUE(exists(install.appDir + ".old"));
    ::unlink((install.appDir + "/process.sh").c_str());
    Server quiet;
    quiet.routes = manifestRoutes({"{}"});
    EXPECT_EQ(runUpdater(install, quiet).status, 0);
    EXPECT_EQ(install.runs(), std::vector<std::string>{kPlainStart});
    EXPECT_TRUE(exists(install.path("vessolin.version.2.0.2")));
    EXPECT_EQ(sd::readText(install.agentPath), sd::readText(kAgentScript));
    // Still on trial: the one run was a quick one.
    EXPECT_TRUE(exists(install.appDir + ".old"));
}

// Nothing installed and the first two archive requests fail: the check is
// repeated after 30 s and 3600 s and installs on the third. A restarted
// updater measures the wait from the stored time of the last failure.
TEST(WatchdogProcessTest, FirstInstallationRetriesWithGraduatedWaits) {
    sd::TempDir work;
    const std::string zip = makeZip(work, "core.zip", {"{\"name\": \"vessolinapp/\"}", fileEntry("vessolin.3.1.22", kAgentScript)});
    const std::string failing = "\"/core.zip\": {\"replies\": [{\"status\": 500}, {\"status\": 500}, {\"file\": " + quoted(zip) + "}]}";
    // Both installations' first runs at once; the one whose wait is measured
    // from a stored failure is checked and run again first, so no other run
    // stretches that wait.
    const TestInstallation retried("247\n", false, Clock::Virtual);
    Server retrying;
    retrying.routes = manifestRoutes({coreManifest("/core.zip")}, failing);
    UpdaterRun retriedRun(retried, retrying);
    const TestInstallation ended("247\n", false, Clock::Virtual);
    Server ending;
    ending.routes = manifestRoutes({coreManifest("/core.zip"), "{}"}, failing);
    UpdaterRun endedRun(ended, ending);
    {
        // One failure, then the server names no core archive: the updater ends.
        const TestInstallation& install = ended;
        EXPECT_EQ(endedRun.finish().status, 255);
        EXPECT_TRUE(install.runs().empty());
        const std::string status = sd::readText(install.path("vessolin.update.status"));
        EXPECT_NE(status.find("attempts=1"), std::string::npos) << status;
        EXPECT_NE(status.find("failed_at="), std::string::npos) << status;
        // 5 s later in the updater's time a new updater waits what is left of 30 s.
        const std::string offset = sd::readText(install.path("clock"));
        sd::writeText(install.path("clock"), std::to_string((offset.empty() ? 0 : std::stoull(offset)) + 5000) + "\n");
        ::unlink(install.path("clock.sleeps").c_str());
        Server working;
        working.routes = manifestRoutes({coreManifest("/core.zip")}, archiveRoute(zip));
        EXPECT_EQ(runUpdater(install, working).status, 0);
        const std::vector<int64_t> sleeps = install.sleeps();
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_GT(sleeps[0], 0);
        EXPECT_LE(sleeps[0], 25);
        EXPECT_EQ(install.runs(), std::vector<std::string>{kPlainStart});
    }
    {
        const TestInstallation& install = retried;
        const Outcome outcome = retriedRun.finish();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.requestsTo("/core.zip"), 3u);
        // Each wait is what is left of 30 s and 3600 s after the failure.
        const std::vector<int64_t> sleeps = install.sleeps();
        ASSERT_EQ(sleeps.size(), 2u);
        EXPECT_GE(sleeps[0], 20);
        EXPECT_LE(sleeps[0], 30);
        EXPECT_GE(sleeps[1], 3590);
        EXPECT_LE(sleeps[1], 3600);
        EXPECT_EQ(install.runs(), std::vector<std::string>{kPlainStart});
        EXPECT_TRUE(exists(install.path("vessolin.version.3.1.22")));
        EXPECT_FALSE(exists(install.path("vessolin.update.status")));
    }
}

// Manifest entries whose URL does not read, or names nothing that answers:
// an optional one is skipped, a core one counted as a failed attempt; the
// installed agent always starts, and with none the updater never ends with 0.
TEST(WatchdogProcessTest, UnusableManifestURLsNeverKeepTheAgentFromStarting) {
    const char* const urls[] = {
        "https://updates.example:44x/a.zip", "https://127.0.0.1:99999999999/a.zip", "127.0.0.1:1/a.zip",
        "http://127.0.0.1:1/a.zip", " https://127.0.0.1:1/a b.zip ",
    };
    struct Case {
        std::string manifest;
        bool marker;
        int status;
        std::size_t runs;
        const char* counted;  // the status file's start, "" for none
    };
    std::vector<Case> cases;
    for (const char* url : urls) {
        const std::string optional = "{\"module\":\"viewer\",\"version\":\"1.0.1\",\"url\":" + quoted(url) + "}";
        const std::string core = "{\"module\":\"core\",\"version\":\"2.0.3\",\"url\":" + quoted(url) + "}";
        cases.push_back({"{\"updates\":[" + optional + "]}", true, 0, 1, ""});
        cases.push_back({"{\"updates\":[" + optional + "," + core + "]}", true, 0, 1, "version=2.0.3\nattempts=1\n"});
        cases.push_back({"{\"updates\":[" + core + "]}", false, 255, 0, "version=2.0.3\nattempts=1\n"});
    }
    SideBySide table;
    for (const Case& c : cases) {
        Server server;
        // Once; then no core archive, so a first installation ends.
        server.routes = manifestRoutes({c.manifest, "{}"});
        table.start(table.add(std::make_unique<TestInstallation>("247\n", c.marker, Clock::Virtual)), server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        const Outcome& outcome = outcomes[i];
        EXPECT_EQ(outcome.status, c.status) << c.manifest;
        EXPECT_EQ(install.runs().size(), c.runs) << c.manifest;
        EXPECT_FALSE(exists(install.path("viewer"))) << c.manifest;
        const std::string status = sd::readText(install.path("vessolin.update.status"));
        EXPECT_EQ(status.rfind(c.counted, 0), 0u) << c.manifest << ": " << status;
        if (!*c.counted) {
            EXPECT_EQ(status, "") << c.manifest;
        }
    }
}

// A read-only installation folder (a read-only bind mount in a mount
// namespace of the test's own): the updater says why, with the errno text,
// starts no agent and ends with a status other than 0.
TEST(WatchdogProcessTest, ReadOnlyInstallationFolderIsDiagnosed) {
    const TestInstallation install("247\n", true);
    sd::TempDir outside;
    const std::string console = outside.file("console.log");
    const int status = sd::runInNamespace(
        [&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(install.dir.c_str(), install.dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                ::mount(nullptr, install.dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 120;
            sd::ChildOptions options;
            options.outputPath = console;
            sd::ChildProcess updater({install.updaterPath, "host=https://127.0.0.1:1/none"}, options);
            const int code = updater.waitExitCode(std::chrono::seconds(60));
            return code >= 0 ? code : 200 - code;
        },
        std::chrono::seconds(90));
    ASSERT_NE(status, 120) << "no read-only bind mount";
    const std::string text = sd::readText(console);
    EXPECT_EQ(status, 255) << text;
    EXPECT_NE(text.find(install.appDir + "/.vessolin.lock: Read-only file system"), std::string::npos) << text;
    EXPECT_NE(text.find("Streaming updates are not possible: " + install.updaterPath + ": Read-only file system"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("user mode"), std::string::npos) << text;
    EXPECT_EQ(text.find("Child application executing"), std::string::npos) << text;
}

// 2.0.2's agent runs past 120 s in the updater's time: its trial passes
// while it runs, so an updater killed then leaves none for the next one.
TEST(WatchdogProcessTest, ATrialPassesWhileItsAgentStillRuns) {
    const TestInstallation install("serve 130\n247\n", false, Clock::Virtual);
    sd::TempDir work;
    const Server server = offering202(install, work, kAgentScript);
    // The namespace's process tells what it saw through a file.
    const std::string committed = install.path("committed.txt");
    runUpdater(install, server, std::chrono::seconds(90), [&] {
        askAdminUntilAnswered(install.path("admin.txt"), true);
        if (tov_shared::testing_support::waitUntil([&] { return !exists(install.appDir + ".old"); },
                                                   std::chrono::seconds(30)))
            sd::writeText(committed, "yes");
        ::kill(std::stoi(sd::readText(install.path("updater.pid"))), SIGKILL);
        std::string stopped;
        askAdmin("/stop", stopped);
        sd::writeText(install.path("stop.txt"), stopped);
    });
    EXPECT_EQ(sd::readText(committed), "yes") << install.console();
    EXPECT_EQ(sd::readText(install.path("admin.txt")), "vessolin.version.2.0.2");
    Server quiet;
    quiet.routes = manifestRoutes({"{}"});
    EXPECT_EQ(runUpdater(install, quiet).status, 0);
    EXPECT_EQ(install.runs().size(), 2u);
    EXPECT_FALSE(exists(install.appDir + ".old"));
    EXPECT_TRUE(exists(install.path("vessolin.version.2.0.2")));
    EXPECT_EQ(install.console().find("on trial"), std::string::npos) << install.console();
}

// An updater killed alone takes its agent along, and a new one supervises
// the next (a killed agent is started again); a second updater beside it
// ends at once with 247; SIGTERM to the updater stops its agent first.
TEST(WatchdogProcessTest, OneSupervisedAgentAcrossUpdaterKillsAndStops) {
    const TestInstallation install("serve\nserve\nserve\n", true, Clock::Virtual);
    sd::TempDir outside;
    // What the namespace's process saw, one file each.
    const auto seen = [&](const std::string& name) { return sd::readText(outside.file(name)); };
    const auto note = [&](const std::string& name, const std::string& text) { sd::writeText(outside.file(name), text); };
    const std::string host = "host=https://127.0.0.1:1/none";
    const int status = sd::runInNamespace(
        [&] {
            sd::ChildOptions options;
            options.env = {"VESSOLIN_TEST_CLOCK=" + install.path("clock")};
            const auto agentOfRun = [&](std::size_t n) {
                const std::vector<std::string> runs = linesOf(install.path("runs.log"));
                return runs.size() >= n ? runs[n - 1].substr(0, runs[n - 1].find(' ')) : std::string("none");
            };
            const auto serving = [&](std::size_t n) {
                tov_shared::testing_support::waitUntil([&] { return servingAgent() == agentOfRun(n); },
                                                       std::chrono::seconds(60));
                return servingAgent();
            };
            options.outputPath = outside.file("console1.log");
            sd::ChildProcess first({install.updaterPath, host}, options);
            note("first", serving(1));
            ::kill(first.pid(), SIGKILL);
            first.waitExitCode(std::chrono::seconds(30));
            options.outputPath = install.path("console.log");
            sd::ChildProcess second({install.updaterPath, host}, options);
            const std::string agent2 = serving(2);
            note("second", agent2);
            if (!agent2.empty()) ::kill(std::stoi(agent2), SIGKILL);
            const std::string agent3 = serving(3);
            note("third", agent3);
            options.outputPath = outside.file("console3.log");
            sd::ChildProcess third({install.updaterPath, host}, options);
            note("beside", std::to_string(third.waitExitCode(std::chrono::seconds(30))));
            note("alive", second.running() ? "yes" : "no");
            second.waitForHandler(SIGTERM, std::chrono::seconds(10));
            ::kill(second.pid(), SIGTERM);
            note("stopped", std::to_string(second.waitExitCode(std::chrono::seconds(60))));
            const bool left = !agent3.empty() && ::kill(std::stoi(agent3), 0) == 0;
            note("left", left ? "yes" : "no");
            if (left) ::kill(std::stoi(agent3), SIGKILL);
            return 0;
        },
        std::chrono::seconds(300));
    ASSERT_EQ(status, 0);
    const std::vector<std::string> runs = linesOf(install.path("runs.log"));
    ASSERT_EQ(runs.size(), 3u) << install.console();
    EXPECT_EQ(seen("first"), runs[0].substr(0, runs[0].find(' ')));
    EXPECT_EQ(seen("second"), runs[1].substr(0, runs[1].find(' '))) << install.console();
    EXPECT_EQ(seen("third"), runs[2].substr(0, runs[2].find(' '))) << install.console();
    EXPECT_EQ(seen("alive"), "yes");
    const std::string beside = seen("console3.log");
    EXPECT_EQ(seen("beside"), "247") << beside;
    EXPECT_NE(beside.find("Multiple instances...exiting"), std::string::npos) << beside;
    EXPECT_EQ(beside.find("Child application executing"), std::string::npos) << beside;
    EXPECT_EQ(seen("stopped"), "0") << install.console();
    EXPECT_EQ(seen("left"), "no");
}

// What the log says of an agent's exit code and a failed update, at the
// level the configuration sets; INFO when it sets none or does not read.
TEST(WatchdogProcessTest, LogLines) {
    struct Case {
        const char* config;
        bool server;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"",
         true,
         {"Child ended with exit code=1", "Child ended normally, exit code=0",
          "Update to version 2.0.0 failed; version 2.0.0 continues, and the update is tried again at the next update "
          "check, not before "},
         {"Child ended normally, exit code=1", "No update available..continuing", "tried again in", "[TRACE]",
          "[DEBUG1]"}},
        {"[logging]\nlevel=WARNING\n", false, {"Unable to connect to update server"}, {"[INFO]", "Child ended"}},
        {"[logging\nlevel=WARNING\n", true, {"[INFO]", "Error reading user configuration file: "}, {"[TRACE]", "[DEBUG1]"}},
    };
    SideBySide table;
    for (const Case& c : cases) {
        const TestInstallation& install = table.add(std::make_unique<TestInstallation>("1\n0 100\n247\n", true, Clock::Virtual));
        if (*c.config) sd::writeText(install.path(".vessolin-config"), c.config);
        Server server;
        if (c.server)
            server.routes = manifestRoutes({coreManifest("/core.zip")}, "\"/core.zip\": {\"replies\": [{\"status\": 500}]}");
        table.start(install, server);
    }
    const std::vector<Outcome> outcomes = table.finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const TestInstallation& install = *table.installs[i];
        EXPECT_EQ(outcomes[i].status, 0) << c.config;
        const std::string console = install.console();
        for (const std::string& text : c.present) EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
        for (const std::string& text : c.absent) EXPECT_EQ(console.find(text), std::string::npos) << text << "\n" << console;
    }
}

}  // namespace
