// Copying a tree of 10,000 small files (100 folders of 100) through the
// resource handler, as COPY_RESOURCE does with its progress record after
// every entry, beside `cp -r` of the same tree in the same run.
// Aim: within 2x cp's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "shared/resource/FileResourceHandler.h"

namespace {

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
std::string g_dir;

class Table : public tov_shared::IMonitoredRequestTable {
public:
    bool get(tov_shared::GetMonitoredResponse& record) override {
        std::lock_guard<std::mutex> lock(mtx);
        const auto found = records.find(record.getRequestID());
        if (found == records.end()) return false;
        record = found->second;
        return true;
    }
    void put(const tov_shared::GetMonitoredResponse& record) override {
        std::lock_guard<std::mutex> lock(mtx);
        records[record.getRequestID()] = record;
    }

private:
    std::map<int64_t, tov_shared::GetMonitoredResponse> records;
    std::mutex mtx;
};

bool makeTree() {
    char tmpl[] = "/tmp/copybench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    const std::string payload(100, 'x');
    for (const char* top : {"/src", "/dst"})
        if (::mkdir((g_dir + top).c_str(), 0755) != 0) return false;
    for (int d = 0; d < FOLDERS; ++d) {
        const std::string folder = g_dir + "/src/folder-" + std::to_string(d);
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        for (int f = 0; f < FILES_PER_FOLDER; ++f) {
            const std::string path = folder + "/file-" + std::to_string(f) + ".txt";
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) return false;
            const bool written = ::write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
            ::close(fd);
            if (!written) return false;
        }
    }
    return true;
}

void clearDestination() {
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir + "/dst/src"});
}

void BM_Handler(benchmark::State& state) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_NONE);
    Table table;
    for (auto _ : state) {
        try {
            handler.copyResources(nullptr, 1, table, "/src", "/dst", "Fail", true, true);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        tov_shared::GetMonitoredResponse record(1);
        table.get(record);
        if (record.getCurrentFileCount() != FOLDERS * FILES_PER_FOLDER) {
            state.SkipWithError("wrong file count");
            break;
        }
        clearDestination();
        state.ResumeTiming();
    }
}

void BM_Cp(benchmark::State& state) {
    for (auto _ : state) {
        if (bench_support::runQuietly({"/bin/cp", "-r", g_dir + "/src", g_dir + "/dst/src"}) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        state.PauseTiming();
        clearDestination();
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!makeTree()) {
        std::fprintf(stderr, "cannot make the tree of %d files\n", FOLDERS * FILES_PER_FOLDER);
        return 1;
    }
    benchmark::RegisterBenchmark("handler", BM_Handler)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("cp", BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto handler = reporter.times.find("handler");
    const auto cp = reporter.times.find("cp");
    if (handler != reporter.times.end() && cp != reporter.times.end())
        std::printf("%d files: handler %.1f ms, cp -r %.1f ms: %.2fx cp's time (aim <= 2)\n",
                    FOLDERS * FILES_PER_FOLDER, handler->second, cp->second, handler->second / cp->second);
    std::fflush(stdout);
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
