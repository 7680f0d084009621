// Start-up of the agent program beside OpenSSH's sshd (the reference) started
// the same way in the same run: each repetition starts a fresh process in a
// network namespace of its own (loopback up), in the foreground (sshd -D),
// logging to a file. Rows:
//   time   from the fork to the first listening socket on its port (the
//          agent's HTTP administration port, sshd's port), read from the
//          process's /proc/<pid>/net/tcp and tcp6
//   idle   VmRSS and Pss (smaps_rollup) once listening and settled
// Run it pinned (taskset -c A,B): both programs inherit the same two cores.
// The agent runs with no account, as a fresh installation does.
// Aim: none fixed; the figures are reported beside sshd's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/AgentProcess.h"
#include "bench/BenchSupport.h"

using agent_test::AgentInstall;
using tov_shared::testing_support::ChildOptions;
using tov_shared::testing_support::ChildProcess;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;

namespace {

using bench_support::procKiB;

// The HTTP port of agent_test::PORTS_CONFIG.
const int kAgentPort = 18080;
const int kSshdPort = 2222;
const char* const kSshd = "/usr/sbin/sshd";

using Clock = std::chrono::steady_clock;

// Whether the process's network namespace has a listening TCP socket on port.
bool listening(pid_t pid, int port) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // "sl local_address rem_address st ...": st 0A is LISTEN.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) return true;
        }
    }
    return false;
}

struct Figures {
    std::vector<double> rss, pss;
};
std::map<std::string, Figures> g_figures;

// One start of a program: time to its listening port, then its settled
// memory. False when it did not come up within the bound.
bool measure(benchmark::State& state, const std::string& row, const std::vector<std::string>& words,
             const std::string& output, int port) {
    ChildOptions options;
    options.outputPath = output;
    options.namespaces = CLONE_NEWNET;
    options.loopbackUp = true;
    const Clock::time_point start = Clock::now();
    ChildProcess process(words, options);
    const Clock::time_point limit = start + std::chrono::seconds(30);
    bool up = false;
    while (!(up = listening(process.pid(), port)) && process.running() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!up) {
        std::fprintf(stderr, "%s did not listen on %d:\n%s\n", row.c_str(), port, process.output().c_str());
        process.terminate(std::chrono::seconds(10));
        return false;
    }
    state.SetIterationTime(seconds);
    // Settled: VmRSS unchanged over a quarter of a second, within 10 s.
    long last = -1;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long now = procKiB(process.pid(), "status", "VmRSS");
        if (now == last) break;
        last = now;
    }
    Figures& f = g_figures[row];
    f.rss.push_back(procKiB(process.pid(), "status", "VmRSS") / 1024.0);
    f.pss.push_back(procKiB(process.pid(), "smaps_rollup", "Pss") / 1024.0);
    state.counters["rss_MiB"] = f.rss.back();
    state.counters["pss_MiB"] = f.pss.back();
    process.terminate(std::chrono::seconds(30));
    return true;
}

void BM_Agent(benchmark::State& state) {
    for (auto _ : state) {
        AgentInstall install;
        writeText(install.dir + "/.vessolin-config", agent_test::PORTS_CONFIG, 0600);
        if (!measure(state, "agent", {install.exe, "update=false", "detached=false"}, install.path("agent.out"),
                     kAgentPort)) {
            state.SkipWithError("the agent did not listen");
            return;
        }
    }
}

// sshd's own configuration and host key, made once outside the timing.
struct SshdSetup {
    TempDir dir;
    std::string config = dir.file("sshd_config");
    bool ready = false;
    SshdSetup() {
        ::mkdir("/run/sshd", 0755);  // its privilege separation folder
        const std::string key = dir.file("host_ed25519");
        ready = bench_support::runQuietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) == 0;
        writeText(config, "Port " + std::to_string(kSshdPort) + "\nHostKey " + key +
                              "\nPidFile none\nUsePAM no\nPasswordAuthentication no\n");
    }
};

void BM_Sshd(benchmark::State& state) {
    static SshdSetup setup;
    if (!setup.ready) {
        state.SkipWithError("no sshd host key");
        return;
    }
    for (auto _ : state) {
        if (!measure(state, "sshd", {kSshd, "-D", "-e", "-f", setup.config}, setup.dir.file("sshd.out"), kSshdPort)) {
            state.SkipWithError("sshd did not listen");
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (::access(kSshd, X_OK) != 0) {
        std::fprintf(stderr, "%s missing: run scripts/install-deps.sh\n", kSshd);
        return 1;
    }
    bench_support::initializeRepeated(argc, argv);
    benchmark::RegisterBenchmark("agent", BM_Agent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sshd", BM_Sshd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Figures& agent = g_figures["agent"];
    const Figures& sshd = g_figures["sshd"];
    const double agentMs = reporter.medianOf("agent"), sshdMs = reporter.medianOf("sshd");
    std::printf("start-up, median of %zu repetitions (agent | sshd -D, each in a fresh network namespace):\n",
                reporter.repetitions("agent"));
    std::printf("time to a listening port %7.1f ms | %7.1f ms | %.2fx sshd's (reported, no aim)\n", agentMs, sshdMs,
                sshdMs > 0 ? agentMs / sshdMs : 0.0);
    std::printf("idle RSS                 %7.1f MiB | %7.1f MiB\n", bench_support::median(agent.rss),
                bench_support::median(sshd.rss));
    std::printf("idle PSS                 %7.1f MiB | %7.1f MiB\n", bench_support::median(agent.pss),
                bench_support::median(sshd.pss));
    benchmark::Shutdown();
    return 0;
}
