// Searching a tree of 200,000 entries for a name pattern through the search
// manager's walk (every match described), beside find -iname over the same
// tree in the same run. Aim: within 1.5x find's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

constexpr int FOLDERS = 200;
constexpr int FILES = 1000;  // per folder
std::string g_dir;

bool makeTree() {
    char tmpl[] = "/tmp/searchbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    if (::mkdir((g_dir + "/tree").c_str(), 0755) != 0) return false;
    for (int d = 0; d < FOLDERS; ++d) {
        const std::string folder = g_dir + "/tree/d" + std::to_string(d);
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

// find's output goes to /dev/null.
int runFind() {
    return bench_support::runQuietly({"/usr/bin/find", g_dir + "/tree", "-iname", "*report*"});
}

double g_find = 0, g_search = 0;

void BM_Find(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (runFind() != 0) state.SkipWithError("find failed");
        g_find += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_find /= static_cast<double>(state.iterations());
}

void BM_Search(benchmark::State& state) {
    tov_shared::FileResourceHandler resources(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_NONE);
    tov_shared::SearchManager manager;
    const tov_shared::SearchStartParams params = tov_shared::SearchStartParams::fromJSON(
        R"({"paths": ["/tree"], "expression": "REPORT", "maxEntries": 1000000, "searchID": 1})");
    int64_t found = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        tov_shared::Search search(&manager, &resources, params, {g_dir + "/tree"});
        search.start();
        while (!search.isFinished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        found = search.update().getCount();
        search.close();
        search.join();
        g_search += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_search /= static_cast<double>(state.iterations());
    state.counters["matches"] = static_cast<double>(found);
}

}  // namespace

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    if (!makeTree()) {
        std::fprintf(stderr, "cannot build the tree\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("search %.1f ms, find -iname %.1f ms, ratio %.2f (aim: at most 1.5)\n", g_search * 1000,
                g_find * 1000, g_find > 0 ? g_search / g_find : 0.0);
    std::system(("rm -rf " + g_dir).c_str());
    return 0;
}
