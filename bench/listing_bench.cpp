// Listing a folder of 100,000 files through the resource handler (every
// entry described, as GET_CHILDREN does), whole and in pages of 1000, beside
// find printing size, time and path of each entry in the same run.
// Aim: the whole listing within 1.5x find's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "shared/resource/FileResourceHandler.h"

extern char** environ;

namespace {

constexpr int FILES = 100000;
std::string g_dir;

bool makeFolder() {
    char tmpl[] = "/tmp/listingbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    const std::string folder = g_dir + "/d";
    if (::mkdir(folder.c_str(), 0755) != 0) return false;
    for (int i = 0; i < FILES; ++i) {
        const std::string path = folder + "/file-" + std::to_string(i) + (i % 3 ? ".txt" : ".jpg");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// find's output goes to /dev/null.
int runFind() {
    return bench_support::runQuietly(
        {"/usr/bin/find", g_dir + "/d", "-maxdepth", "1", "-printf", "%s %T@ %p\n"});
}

void BM_Handler(benchmark::State& state) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_ALL);
    for (auto _ : state) {
        const tov_shared::GetChildrenResponse listing = handler.getChildren("/d", tov_shared::LightPagination(), false);
        if (listing.getChildCount() != FILES) {
            state.SkipWithError("wrong entry count");
            break;
        }
        benchmark::DoNotOptimize(listing.getList().size());
    }
}

void BM_HandlerPaged(benchmark::State& state) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_ALL);
    for (auto _ : state) {
        int64_t token = 0;
        size_t seen = 0;
        for (int page = 0; page <= FILES / 1000 + 1; ++page) {
            const tov_shared::GetChildrenResponse listing =
                handler.getChildren("/d", tov_shared::LightPagination(token, 1000), true);
            seen += listing.getList().size();
            token = listing.getPageToken();
            if (listing.getList().size() < 1000) break;
        }
        if (seen != static_cast<size_t>(FILES)) {
            state.SkipWithError("wrong entry count");
            break;
        }
    }
}

void BM_Find(benchmark::State& state) {
    for (auto _ : state) {
        if (runFind() != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!makeFolder()) {
        std::fprintf(stderr, "cannot make the folder of %d files\n", FILES);
        return 1;
    }
    benchmark::RegisterBenchmark("handler", BM_Handler)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("handler_paged", BM_HandlerPaged)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("find", BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto handler = reporter.times.find("handler");
    const auto paged = reporter.times.find("handler_paged");
    const auto find = reporter.times.find("find");
    if (handler != reporter.times.end() && paged != reporter.times.end() && find != reporter.times.end())
        std::printf("%d files: handler %.1f ms, paged by 1000 %.1f ms, find %.1f ms: %.2fx and %.2fx find's time "
                    "(aim <= 1.5)\n",
                    FILES, handler->second, paged->second, find->second, handler->second / find->second,
                    paged->second / find->second);
    std::fflush(stdout);
    const std::string folder = g_dir;
    std::vector<char*> args = {const_cast<char*>("/bin/rm"), const_cast<char*>("-rf"),
                               const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
    benchmark::Shutdown();
    return 0;
}
