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
    g_dir = bench_support::makeTempFolder("listingbench");
    if (g_dir.empty()) return false;
    for (const int files : kSizes) {
        const std::string folder = g_dir + folderOf(files);
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        const auto nameOf = [](int i) { return "file-" + std::to_string(i) + (i % 3 ? ".txt" : ".jpg"); };
        if (!bench_support::makeEmptyFiles(folder, files, nameOf)) return false;
    }
    return true;
}

void BM_Handler(benchmark::State& state, int files) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_ALL);
    // As the sending thread keeps it: each reply is written over the last.
    std::string json;
    for (auto _ : state) {
        int64_t token = 0;
        size_t seen = 0;
        for (int page = 0; page <= files / kPage + 1; ++page) {
            tov_shared::GetChildrenResponse listing =
                handler.getChildren(folderOf(files), tov_shared::LightPagination(token, kPage), true);
            const size_t entries = listing.getList().size();
            seen += entries;
            token = listing.getPageToken();
            // As the command and the control connection do: the listing moves
            // into the reply, the line's end is added to the reply's text.
            tov_shared::Response(tov_shared::OK, 1, std::move(listing)).writeJSON(json);
            json += '\n';
            uint64_t length = 0;
            const std::unique_ptr<uint8_t[]> frame = tov_shared::CompressedFrame::encode(
                reinterpret_cast<const uint8_t*>(json.data()), json.size(), length);
            if (::write(g_devnull, frame.get(), length) != static_cast<ssize_t>(length)) state.SkipWithError("write");
            // The last page's token is the folder's entry count, not 0.
            if (entries < static_cast<size_t>(kPage)) break;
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
        bench_support::registerRow("handler " + n, BM_Handler, files);
        bench_support::registerRow("find " + n, BM_Find, files);
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("pages of %d with their reply JSON; ", kPage);
    bench_support::printScaling(reporter, "handler", "find", {std::begin(kSizes), std::end(kSizes)}, 1.2);
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
