// Memory of the agent program under load, beside its own idle RSS measured in
// the same run. Each repetition starts a fresh agent (fixture account
// vtest_alice) in network and mount namespaces of its own, the service double
// beside it playing the channel, the control endpoint and the data host; the
// account's home is a tmpfs there. Idle is VmRSS once the channel is open and
// settled; the peak counter is then reset (clear_refs), the load runs, and
// the row's figure is VmHWM minus idle (median of the repetitions).
// Rows:
//   sessions-N  N control sessions at once (1, 4, 16), each listing a
//               2,000-entry folder 5 times and downloading its own 1 MiB file
//               5 times; aim peak <= idle + 64 MiB at 16, linear in N
//   download / upload  one 1 GiB plain transfer; aim peak <= idle + 16 MiB
// Idle RSS and PSS (smaps_rollup) are reported only.
// VESSOLIN_BENCH_AGENT_PREFIX (words put before the agent, a profiler such as
// "valgrind --tool=massif --massif-out-file=/tmp/m.out") runs it under a tool;
// the RSS figures are then the tool's.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/AgentProcess.h"
#include "bench/BenchSupport.h"
#include "tests/peer/ServiceDouble.h"

namespace sd = service_double;
using agent_test::AgentInstall;
using tov_shared::testing_support::ChildOptions;
using tov_shared::testing_support::ChildProcess;
using tov_shared::testing_support::countOf;

namespace {

using bench_support::procKiB;

const char* const kRedirect = "/zcweb/device/ajax/redirect";
const char* const kToken = "dG9rZW4taXYtYnl0ZXMtMTIz";
const int kMaxSessions = 16;
const int kListings = 5;
const int kDownloads = 5;
const int kEntries = 2000;
const uint64_t kBigBytes = 1ull << 30;

std::string home() {
    const passwd* alice = ::getpwnam("vtest_alice");
    return alice ? alice->pw_dir : "/nonexistent";
}

// One agent with its double; the home holds the listing folder, the session
// files and, when big, a 1 GiB file.
class AgentWorld {
public:
    explicit AgentWorld(bool big) : certificate(doubleDir) {
        ::chmod(doubleDir.path.c_str(), 0755);
        ::chmod(certificate.cert.c_str(), 0644);
        sd::writeText(install.path(".vessolin-config"),
                      "[logging]\nconsole=true\nfile=false\nlevel=INFO\n"
                      "[account1]\ncode=CODE-ALICE\nuser=vtest_alice\nuser-password=Alice-Pass-1\n");
        ::chmod(install.path(".vessolin-config").c_str(), 0600);
        const std::string h = home();
        std::string script = "[ -d '" + h + "' ] || exit 77\nmount -t tmpfs tmpfs '" + h + "' || exit 77\n" +
                             "mkdir '" + h + "/big'\ni=0; while [ $i -lt " + std::to_string(kEntries) +
                             " ]; do : > '" + h + "/big/entry-'$i.txt; i=$((i+1)); done\n" + "i=1; while [ $i -le " +
                             std::to_string(kMaxSessions) + " ]; do head -c 1048576 /dev/urandom > '" + h +
                             "/file-'$i.bin; i=$((i+1)); done\n";
        if (big) script += "head -c " + std::to_string(kBigBytes) + " /dev/zero > '" + h + "/large.bin'\n";
        script += "chown -R vtest_alice '" + h + "'\n";
        script += "ip link add vsd0 type veth peer name vsd1 && ip addr add 10.213.0.1/24 dev vsd0 && "
                  "ip link set vsd0 up && ip link set vsd1 up || exit 1\n";
        const std::string routes = std::string(R"({")") + kRedirect + R"(": {"replies": [{"status": 200, "body": )" +
                                   R"("{\"persistanceHost\":\"https://127.0.0.1:${port:https}/notify\",)" +
                                   R"(\"persistanceToken\":\"tok-M\"}"}]}, "/notify": {"stream": true}, )" +
                                   R"("@data": {"default": {"mode": "download", "discard": true}}})";
        script += sd::shellStart(doubleDir, certificate, routes);
        const char* prefix = std::getenv("VESSOLIN_BENCH_AGENT_PREFIX");
        script += std::string("exec ") + (prefix ? prefix : "") + " \"$AGENT\" update=false \"rserver=https://127.0.0.1:$VSD_HTTPS_PORT" +
                  kRedirect + "\"\n";
        ChildOptions o;
        o.outputPath = install.path("agent.out");
        o.clearEnvironment = true;
        o.env = {"AGENT=" + install.exe, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "SSL_CERT_FILE=" + certificate.cert};
        o.namespaces = CLONE_NEWNET | CLONE_NEWNS;
        agent = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", script}, o);
        peer = std::make_unique<sd::ServiceDouble>(doubleDir, agent->pid());
    }
    ~AgentWorld() { agent->terminate(std::chrono::seconds(30)); }

    // The channel is open and the agent's RSS has stopped moving.
    bool ready() {
        if (!agent->waitForText("Notification connection established: ", std::chrono::seconds(120)) ||
            !peer->waitForChannels(1, std::chrono::seconds(20)))
            return false;
        long last = -1;
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const long now = rss();
            if (now == last) break;
            last = now;
        }
        return true;
    }

    long rss() const { return procKiB(agent->pid(), "status", "VmRSS"); }
    long peak() const { return procKiB(agent->pid(), "status", "VmHWM"); }
    long pss() const { return procKiB(agent->pid(), "smaps_rollup", "Pss"); }
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(agent->pid()) + "/clear_refs") << "5\n"; }

    std::string wake() const {
        return R"({"command":"WAKE","controlHost":"127.0.0.1","controlPort":)" + std::to_string(peer->port("control")) +
               R"(,"dataHost":"127.0.0.1","dataPort":)" + std::to_string(peer->port("data")) +
               R"(,"controlTimeOut":30000,"dataTimeOut":30000})";
    }
    std::string dataLog() const { return sd::readFinishedLines(doubleDir.file("data.jsonl")); }

    AgentInstall install;
    sd::TempDir doubleDir;
    sd::Certificate certificate;
    std::unique_ptr<ChildProcess> agent;
    std::unique_ptr<sd::ServiceDouble> peer;
};

std::string command(int id, const std::string& cmd, const std::string& params) {
    return R"({"command": {"requestID": )" + std::to_string(id) + R"(, "cmd": ")" + cmd + "\", " + params + "}}";
}

// The script of every session: listings first, then downloads of the file
// named by the connection's number.
std::string sessionScript() {
    // The pause lets every session open before any works: the agent folds
    // wakes that arrive before the previous one was taken.
    std::string steps = R"([{"line": "{}"}, {"pause": 2})";
    for (int i = 0; i < kListings; ++i)
        steps += ", " + command(100 + i, "GET_CHILDREN", R"("childrenParams": {"path": "/Home/big"})") +
                 R"(, {"reply": 120})";
    for (int i = 0; i < kDownloads; ++i)
        steps += ", " +
                 command(200 + i, "GET_RESOURCE",
                         std::string(R"("resourceParams": {"path": "/Home/file-${conn}.bin", "encToken": ")") + kToken +
                             "\"}") +
                 R"(, {"reply": 120})";
    return steps + "]";
}

std::string tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }

struct Figures {
    std::vector<double> idle, pss, growth;
};
std::map<std::string, Figures> figures;

// Samples VmRSS while the load runs, for agents whose peak counter cannot be
// reset; the larger of the two peaks counts.
bool runLoad(benchmark::State& state, AgentWorld& world, const std::string& row,
             const std::function<bool()>& start, const std::function<bool()>& done) {
    const long idle = world.rss();
    const long pss = world.pss();
    world.resetPeak();
    long sampled = idle;
    if (!start()) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    bool finished = false;
    while (std::chrono::steady_clock::now() < limit) {
        sampled = std::max(sampled, world.rss());
        if ((finished = done())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long peak = std::max(sampled, world.peak());
    if (!finished) {
        state.SkipWithError("the load did not finish");
        std::fprintf(stderr, "%s\n%s\n", tail(world.peer->controlLog()).c_str(), tail(world.agent->output()).c_str());
        return false;
    }
    Figures& f = figures[row];
    f.idle.push_back(idle / 1024.0);
    f.pss.push_back(pss / 1024.0);
    f.growth.push_back((peak - idle) / 1024.0);
    state.counters["idle_MiB"] = idle / 1024.0;
    state.counters["growth_MiB"] = (peak - idle) / 1024.0;
    return true;
}

void BM_Sessions(benchmark::State& state, int sessions) {
    for (auto _ : state) {
        state.PauseTiming();
        AgentWorld world(false);
        if (!world.ready()) {
            state.SkipWithError("the agent did not open its channel");
            std::fprintf(stderr, "%s\n", tail(world.agent->output()).c_str());
            return;
        }
        if (world.peer->admin("CONTROL " + sessionScript()) != "OK") {
            state.SkipWithError("the double took no script");
            return;
        }
        state.ResumeTiming();
        const auto replies = [&] { return countOf(world.peer->controlLog(), "\"event\": \"reply\""); };
        const bool ok = runLoad(
            state, world, "sessions-" + std::to_string(sessions),
            [&] {
                for (int i = 1; i <= sessions; ++i) {
                    if (world.peer->push(world.wake()) != 1) return false;
                    if (!sd::waitUntil([&] { return countOf(world.peer->controlLog(), "\"event\": \"opening\"") >=
                                                    static_cast<size_t>(i); },
                                       std::chrono::seconds(30)))
                        return false;
                }
                return true;
            },
            [&] {
                return replies() >= static_cast<size_t>(sessions * (kListings + kDownloads)) &&
                       countOf(world.dataLog(), "\"closed\": true") >= static_cast<size_t>(sessions * kDownloads);
            });
        state.PauseTiming();
        if (ok) {
            const std::string log = world.peer->controlLog();
            if (countOf(log, R"(\"rsp\":\"OK\",\"getChildrenResult\")") != static_cast<size_t>(sessions * kListings) ||
                countOf(log, R"(\"rsp\":\"OK_DATA\")") != static_cast<size_t>(sessions * kDownloads) ||
                countOf(world.dataLog(), "\"length\": 1048576") != static_cast<size_t>(sessions * kDownloads))
                state.SkipWithError("a listing or a download failed");
        }
        state.ResumeTiming();
    }
}

// One 1 GiB transfer of the large file: a download, or an upload replacing
// another file with the same content.
void BM_Transfer(benchmark::State& state, bool upload) {
    for (auto _ : state) {
        state.PauseTiming();
        AgentWorld world(true);
        if (!world.ready()) {
            state.SkipWithError("the agent did not open its channel");
            std::fprintf(stderr, "%s\n", tail(world.agent->output()).c_str());
            return;
        }
        const std::string source = home() + "/large.bin";
        std::string script;
        if (upload) {
            world.peer->admin(R"(ROUTE {"path": "@data", "default": {"mode": "upload", "content_file": ")" + source +
                              "\"}}");
            script = command(1, "ADD_RESOURCE",
                             std::string(R"("addResourceParams": {"pathParent": "/Home", "mode": "ADD_OR_UPDATE", )") +
                                 R"("encToken": ")" + kToken + R"(", "info": {"name": "up.bin", "size": )" +
                                 std::to_string(kBigBytes) + "}}");
        } else {
            script = command(1, "GET_RESOURCE",
                             std::string(R"("resourceParams": {"path": "/Home/large.bin", "encToken": ")") + kToken +
                                 "\"}");
        }
        if (world.peer->admin(R"(CONTROL [{"line": "{}"}, )" + script + R"(, {"reply": 120}])") != "OK") {
            state.SkipWithError("the double took no script");
            return;
        }
        state.ResumeTiming();
        const bool ok = runLoad(
            state, world, upload ? "upload" : "download", [&] { return world.peer->push(world.wake()) == 1; },
            [&] { return countOf(world.dataLog(), "\"closed\": true") >= 1; });
        state.PauseTiming();
        if (ok && !upload && countOf(world.dataLog(), "\"length\": " + std::to_string(kBigBytes)) != 1)
            state.SkipWithError("the download came short");
        if (ok && upload && countOf(world.dataLog(), "\"sent\": " + std::to_string(kBigBytes)) != 1)
            state.SkipWithError("the upload was not sent whole");
        // The stored file, seen through the agent's own mount namespace.
        const std::string stored = "/proc/" + std::to_string(world.agent->pid()) + "/root" + home() + "/up.bin";
        struct stat st {};
        if (ok && upload &&
            !sd::waitUntil([&] { return ::stat(stored.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kBigBytes; },
                           std::chrono::seconds(60)))
            state.SkipWithError("the upload was not stored whole");
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!::getpwnam("vtest_alice")) {
        std::fprintf(stderr, "fixture account vtest_alice missing: run scripts/make-fixtures.sh\n");
        return 1;
    }
    bench_support::initializeRepeated(argc, argv);
    for (int n : {1, 4, 16})
        benchmark::RegisterBenchmark(("sessions-" + std::to_string(n)).c_str(), BM_Sessions, n)
            ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("download", BM_Transfer, false)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("upload", BM_Transfer, true)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("agent memory, median of the repetitions (peak VmHWM minus idle VmRSS of the same agent):\n");
    for (const auto& [row, f] : figures) {
        const bool sessions = row.rfind("sessions-", 0) == 0;
        std::printf("%-12s growth %6.1f MiB | idle RSS %5.1f MiB, PSS %5.1f MiB | aim growth <= %s | %zu runs\n",
                    row.c_str(), bench_support::median(f.growth), bench_support::median(f.idle),
                    bench_support::median(f.pss),
                    sessions ? (row == "sessions-16" ? "64 MiB" : "linear in sessions") : "16 MiB", f.growth.size());
    }
    // Linear in sessions: the slope of each step and of the whole range
    // agree (within noise of a MiB or two).
    const int counts[] = {1, 4, 16};
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            const auto low = figures.find("sessions-" + std::to_string(counts[a]));
            const auto high = figures.find("sessions-" + std::to_string(counts[b]));
            if (low == figures.end() || high == figures.end()) continue;
            std::printf("slope %.2f MiB per session from %d to %d\n",
                        (bench_support::median(high->second.growth) - bench_support::median(low->second.growth)) /
                            (counts[b] - counts[a]),
                        counts[a], counts[b]);
        }
    benchmark::Shutdown();
    return 0;
}
