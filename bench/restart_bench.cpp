// The watchdog's restart: from the test agent's exit 0 to its next start by
// vessolin_testclock (the updater on its virtual clock, so the restart
// throttle and the update throttle wait no real time), with the service
// double answering every update check with an empty manifest, in a network
// namespace of the run's own. Beside it, in the same run, a bare fork, exec
// and wait of the same script. Prints both and their ratio (aim: a restart
// within 2 s).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/Installation.h"
#include "common/tests/suite/TestPaths.h"
#include "tests/peer/ServiceDouble.h"

namespace sd = service_double;

namespace {

const std::string kAgentScript = std::string(PROJECT_SOURCE_DIR) + "/updater/tests/fixtures/test_agent.sh";
const int kRestarts = 50;

double restartMillis = 0;
double bareMillis = 0;

// Milliseconds from each run's end to the next run's start, from the
// "<start> <end>" lines the test agent wrote.
std::vector<double> gapsOf(const std::string& times) {
    std::vector<double> starts, ends, gaps;
    std::istringstream lines(times);
    for (double start, end; lines >> start >> end;) {
        starts.push_back(start);
        ends.push_back(end);
    }
    for (std::size_t i = 1; i < starts.size(); ++i) gaps.push_back((starts[i] - ends[i - 1]) * 1000.0);
    return gaps;
}

void BM_UpdaterRestart(benchmark::State& state) {
    for (auto _ : state) {
        tov_shared::testing_support::Installation install;
        install.addUpdater(UPDATER_TESTCLOCK_EXECUTABLE);
        install.addAgent(kAgentScript);
        install.addVersionMarker("2.0.0");
        std::string plan;
        // Runs of 121 s in the updater's time: each restart is permitted and
        // no update check follows another within the throttle's minute.
        for (int i = 0; i < kRestarts; ++i) plan += "0 121\n";
        sd::writeText(install.path("plan"), plan + "247\n");
        sd::TempDir peer;
        const int status = sd::runInNamespace(
            [&] {
                const sd::Certificate certificate(peer);
                ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
                const sd::ServiceDouble service(
                    peer, certificate,
                    "{\"/zcweb/device/ajax/update\": {\"replies\": [{\"body\": \"{\\\"updates\\\":[]}\"}]}}");
                sd::ChildOptions options;
                options.outputPath = install.path("console.log");
                options.env = {"VESSOLIN_TEST_CLOCK=" + install.path("clock")};
                sd::ChildProcess updater({install.updaterPath, "host=" + service.url("/zcweb/device/ajax/update")},
                                         options);
                return updater.waitExitCode(std::chrono::minutes(5));
            },
            std::chrono::minutes(6));
        const std::vector<double> gaps = gapsOf(sd::readText(install.path("times.log")));
        if (status != 0 || gaps.size() != static_cast<std::size_t>(kRestarts)) {
            state.SkipWithError("the updater did not run its cycles");
            return;
        }
        double sum = 0;
        for (double gap : gaps) sum += gap;
        restartMillis = sum / gaps.size();
        state.counters["restart_ms"] = restartMillis;
        state.counters["slowest_ms"] = *std::max_element(gaps.begin(), gaps.end());
    }
}

void BM_BareForkExecWait(benchmark::State& state) {
    tov_shared::testing_support::Installation install;
    install.addAgent(kAgentScript);
    sd::writeText(install.path("plan"), "0\n");
    const std::string updateArg = "update=true";
    const std::string detachedArg = "detached=false";
    char* const argv[] = {const_cast<char*>(install.agentPath.c_str()), const_cast<char*>(updateArg.c_str()),
                          const_cast<char*>(detachedArg.c_str()), nullptr};
    double total = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
            state.SkipWithError("the script did not run");
            return;
        }
    }
    bareMillis = total / static_cast<double>(state.iterations());
    state.counters["run_ms"] = bareMillis;
}

BENCHMARK(BM_UpdaterRestart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareForkExecWait)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (restartMillis > 0 && bareMillis > 0)
        std::printf("agent exit to next start %.1f ms, bare fork/exec/wait of the script %.1f ms, ratio %.1f "
                    "(aim: restart <= 2000 ms)\n",
                    restartMillis, bareMillis, restartMillis / bareMillis);
    benchmark::Shutdown();
    return 0;
}
