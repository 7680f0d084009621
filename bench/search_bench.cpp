// Searching trees of 10,000, 100,000 and 200,000 entries (folders of 1,000)
// for a name pattern through the search manager's walk (every match
// described), beside find -iname over the same tree in the same run. Each row
// is the median of the repetitions (5 unless --benchmark_repetitions says
// otherwise), the rows interleaved.
// Aims: within 1.5x find's time at 200,000; time per entry flat within 1.5x
// from 10,000 to 200,000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

std::string treeName(int entries) { return "/tree-" + std::to_string(entries); }

bool makeTree(int entries) {
    const std::string top = g_dir + treeName(entries);
    if (::mkdir(top.c_str(), 0755) != 0) return false;
    for (int d = 0; d * FILES < entries; ++d) {
        const std::string folder = top + "/d" + std::to_string(d);
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        for (int i = 0; i < FILES - 1; ++i) {
            const std::string path = folder + (i % 100 ? "/file-" : "/Report-") + std::to_string(i) + ".txt";
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) return false;
            ::close(fd);
        }
    }
    return true;
}

bool makeTrees() {
    char tmpl[] = "/tmp/searchbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    for (const int entries : kSizes)
        if (!makeTree(entries)) return false;
    return true;
}

// find's output goes to /dev/null.
void BM_Find(benchmark::State& state, int entries) {
    for (auto _ : state) {
        if (bench_support::runQuietly({"/usr/bin/find", g_dir + treeName(entries), "-iname", "*report*"}) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

void BM_Search(benchmark::State& state, int entries) {
    tov_shared::FileResourceHandler resources(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_NONE);
    tov_shared::SearchManager manager;
    const tov_shared::SearchStartParams params = tov_shared::SearchStartParams::fromJSON(
        R"({"paths": [")" + treeName(entries) + R"("], "expression": "REPORT", "maxEntries": 1000000, "searchID": 1})");
    const int64_t expected = entries / FILES * (FILES / 100);
    for (auto _ : state) {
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
        benchmark::RegisterBenchmark(("search " + n).c_str(), BM_Search, entries)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark(("find " + n).c_str(), BM_Find, entries)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("median of %zu repetitions:\n", reporter.repetitions("search 10000"));
    double first = 0;
    for (const int entries : kSizes) {
        const std::string n = std::to_string(entries);
        const double ours = reporter.medianOf("search " + n), find = reporter.medianOf("find " + n);
        if (ours <= 0 || find <= 0) continue;
        const double perEntry = ours * 1e3 / entries;
        if (first == 0) first = perEntry;
        std::printf("%7d entries: search %8.1f ms (%.2f us per entry, %.2fx the 10,000-entry figure, aim <= 1.5) | "
                    "find -iname %8.1f ms | %.2fx find's time%s\n",
                    entries, ours, perEntry, perEntry / first, find, ours / find,
                    entries == 200000 ? " (aim <= 1.5)" : "");
    }
    std::fflush(stdout);
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
