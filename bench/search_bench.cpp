// Searching trees of 10,000, 100,000 and 200,000 entries (folders of 1,000)
// for a name pattern through the search manager's walk (every match
// described), beside find -iname over the same tree in the same run. Each row
// is the median of the repetitions (5 unless --benchmark_repetitions says
// otherwise), the rows interleaved.
// Beside each time the CPU: the process's (user and system, every thread)
// over the search, find's from wait4.
// Aims: within 1.3x find's time at 200,000, CPU within 1.2x find's; time per
// entry flat within 1.5x from 10,000 to 200,000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "search/Search.h"
#include "search/SearchManager.h"
#include "shared/resource/FileResourceHandler.h"

namespace {

constexpr int FILES = 1000;  // per folder
const int kSizes[] = {10000, 100000, 200000};
std::string g_dir;

// CPU seconds of every run, by row.
std::map<std::string, std::vector<double>> g_cpu;

double seconds(const timeval& user, const timeval& system) {
    return static_cast<double>(user.tv_sec + system.tv_sec) + static_cast<double>(user.tv_usec + system.tv_usec) / 1e6;
}

double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime, usage.ru_stime);
}

std::string treeName(int entries) { return "/tree-" + std::to_string(entries); }

bool makeTree(int entries) {
    const std::string top = g_dir + treeName(entries);
    if (::mkdir(top.c_str(), 0755) != 0) return false;
    const auto nameOf = [](int i) { return (i % 100 ? "file-" : "Report-") + std::to_string(i) + ".txt"; };
    for (int d = 0; d * FILES < entries; ++d) {
        const std::string folder = top + "/d" + std::to_string(d);
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        if (!bench_support::makeEmptyFiles(folder, FILES - 1, nameOf)) return false;
    }
    return true;
}

bool makeTrees() {
    g_dir = bench_support::makeTempFolder("searchbench");
    if (g_dir.empty()) return false;
    for (const int entries : kSizes)
        if (!makeTree(entries)) return false;
    return true;
}

// find's output goes to /dev/null.
void BM_Find(benchmark::State& state, int entries) {
    for (auto _ : state) {
        rusage used{};
        if (bench_support::runQuietly({"/usr/bin/find", g_dir + treeName(entries), "-iname", "*report*"}, &used) != 0) {
            state.SkipWithError("find failed");
            break;
        }
        g_cpu["find " + std::to_string(entries)].push_back(seconds(used.ru_utime, used.ru_stime));
    }
}

void BM_Search(benchmark::State& state, int entries) {
    tov_shared::FileResourceHandler resources(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_NONE);
    tov_shared::SearchManager manager;
    const tov_shared::SearchStartParams params = tov_shared::SearchStartParams::fromJSON(
        R"({"paths": [")" + treeName(entries) + R"("], "expression": "REPORT", "maxEntries": 1000000, "searchID": 1})");
    const int64_t expected = entries / FILES * (FILES / 100);
    for (auto _ : state) {
        const double cpu = processCpu();
        tov_shared::Search search(&manager, &resources, params, {g_dir + treeName(entries)});
        search.start();
        // Bounded: a walk that never ends fails the row instead of the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!search.isFinished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const bool finished = search.isFinished();
        const int64_t found = finished ? search.update().getCount() : -1;
        search.close();
        search.join();
        g_cpu["search " + std::to_string(entries)].push_back(processCpu() - cpu);
        if (found != expected) {
            state.SkipWithError(finished ? "wrong match count" : "search did not finish");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    if (!makeTrees()) {
        std::fprintf(stderr, "cannot build the trees\n");
        return 1;
    }
    for (const int entries : kSizes) {
        const std::string n = std::to_string(entries);
        bench_support::registerRow("search " + n, BM_Search, entries)->Iterations(1);
        bench_support::registerRow("find " + n, BM_Find, entries)->Iterations(1);
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench_support::printScaling(reporter, "search", "find", {std::begin(kSizes), std::end(kSizes)}, 1.3);
    for (const int entries : kSizes) {
        const std::string n = std::to_string(entries);
        const double ours = bench_support::median(g_cpu["search " + n]), find = bench_support::median(g_cpu["find " + n]);
        std::printf("%7d entries: CPU search %8.1f ms | find %8.1f ms | %.2fx find's CPU", entries, ours * 1e3,
                    find * 1e3, find > 0 ? ours / find : 0.0);
        if (entries == kSizes[2]) std::printf(" (aim <= 1.20)");
        std::printf("\n");
    }
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
