// Listing a folder through the resource handler (every entry described, as
// GET_CHILDREN does) in pages of 1000, each page's reply JSON built and
// written as the control connection writes it (one compressed frame, here to
// /dev/null), beside find printing size, time and path of each entry in the
// same run; folders of 1,000, 10,000 and 100,000 files. Each row is the
// median of the repetitions (5 unless --benchmark_repetitions says
// otherwise), the rows interleaved.
// Aims: the paged listing with its JSON within 1.2x find's time at 100,000;
// time per entry flat within 1.5x from 1,000 to 100,000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/CompressedFrame.h"
#include "shared/lightAPI/Response.h"
#include "shared/lightAPI/Vocabulary.h"
#include "shared/resource/FileResourceHandler.h"

namespace {

const int kSizes[] = {1000, 10000, 100000};
constexpr int kPage = 1000;
std::string g_dir;
int g_devnull = -1;

std::string folderOf(int files) { return "/d-" + std::to_string(files); }

bool makeFolders() {
    char tmpl[] = "/tmp/listingbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    for (const int files : kSizes) {
        const std::string folder = g_dir + folderOf(files);
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        for (int i = 0; i < files; ++i) {
            const std::string path = folder + "/file-" + std::to_string(i) + (i % 3 ? ".txt" : ".jpg");
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) return false;
            ::close(fd);
        }
    }
    return true;
}

void BM_Handler(benchmark::State& state, int files) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_ALL);
    for (auto _ : state) {
        int64_t token = 0;
        size_t seen = 0;
        for (int page = 0; page <= files / kPage + 1; ++page) {
            const tov_shared::GetChildrenResponse listing =
                handler.getChildren(folderOf(files), tov_shared::LightPagination(token, kPage), true);
            seen += listing.getList().size();
            token = listing.getPageToken();
            const std::string json = tov_shared::Response(tov_shared::OK, 1, listing).toJSON() + "\n";
            uint64_t length = 0;
            const std::unique_ptr<uint8_t[]> frame = tov_shared::CompressedFrame::encode(
                reinterpret_cast<const uint8_t*>(json.data()), json.size(), length);
            if (::write(g_devnull, frame.get(), length) != static_cast<ssize_t>(length)) state.SkipWithError("write");
            // The last page's token is the folder's entry count, not 0.
            if (listing.getList().size() < static_cast<size_t>(kPage)) break;
        }
        if (seen != static_cast<size_t>(files)) {
            state.SkipWithError("wrong entry count");
            break;
        }
    }
}

void BM_Find(benchmark::State& state, int files) {
    for (auto _ : state) {
        if (bench_support::runQuietly({"/usr/bin/find", g_dir + folderOf(files), "-maxdepth", "1", "-printf",
                                       "%s %T@ %p\n"}) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_devnull < 0 || !makeFolders()) {
        std::fprintf(stderr, "cannot make the folders\n");
        return 1;
    }
    for (const int files : kSizes) {
        const std::string n = std::to_string(files);
        benchmark::RegisterBenchmark(("handler " + n).c_str(), BM_Handler, files)
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("find " + n).c_str(), BM_Find, files)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("median of %zu repetitions, pages of %d with their reply JSON:\n", reporter.repetitions("handler 1000"),
                kPage);
    double first = 0;
    for (const int files : kSizes) {
        const std::string n = std::to_string(files);
        const double ours = reporter.medianOf("handler " + n), find = reporter.medianOf("find " + n);
        if (ours <= 0 || find <= 0) continue;
        const double perEntry = ours * 1e3 / files;
        if (first == 0) first = perEntry;
        std::printf("%7d entries: handler %8.1f ms (%.2f us per entry, %.2fx the 1,000-entry figure, aim <= 1.5) | "
                    "find %8.1f ms | %.2fx find's time%s\n",
                    files, ours, perEntry, perEntry / first, find, ours / find,
                    files == 100000 ? " (aim <= 1.2)" : "");
    }
    std::fflush(stdout);
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
