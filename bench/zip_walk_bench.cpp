// The walk of a folder zip (every file found, confined and pinned) over a
// plain chain of folders d/d/.../d with one file at the bottom, 450, 900 and
// 1,800 deep, beside find listing the same chain's files in the same run.
// Each row is the median of the repetitions (5 unless
// --benchmark_repetitions says otherwise), the rows interleaved.
// Aims: time per level flat within 1.5x from 450 to 1,800 (linear in the
// depth); within 3x find's time at 1,800.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "data/ZipEntry.h"
#include "shared/resource/FileResourceHandler.h"

namespace {

const int kDepths[] = {450, 900, 1800};
std::string g_dir;

std::string chainOf(int depth) { return "/chain-" + std::to_string(depth); }

// Made from the open folders, one level at a time.
bool makeChain(int depth) {
    int fd = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name = chainOf(depth).substr(1);
    for (int i = 0; fd >= 0 && i <= depth; ++i) {
        if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        name = "d";
    }
    if (fd < 0) return false;
    const int file = ::openat(fd, "end.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    if (file < 0) return false;
    ::close(file);
    return true;
}

void BM_Walk(benchmark::State& state, int depth) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_NONE);
    for (auto _ : state) {
        if (tov_shared::resolveZipEntries(handler, {chainOf(depth)}).size() != 1) {
            state.SkipWithError("wrong entry count");
            break;
        }
    }
}

void BM_Find(benchmark::State& state, int depth) {
    for (auto _ : state) {
        if (bench_support::runQuietly({"/usr/bin/find", g_dir + chainOf(depth), "-type", "f"}) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    g_dir = bench_support::makeTempFolder("zipwalkbench");
    for (const int depth : kDepths) {
        if (g_dir.empty() || !makeChain(depth)) {
            std::fprintf(stderr, "cannot make the chains\n");
            return 1;
        }
        const std::string n = std::to_string(depth);
        bench_support::registerRow("walk " + n, BM_Walk, depth);
        bench_support::registerRow("find " + n, BM_Find, depth);
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("chains of folders, entries are levels; ");
    bench_support::printScaling(reporter, "walk", "find", {std::begin(kDepths), std::end(kDepths)}, 3.0);
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
