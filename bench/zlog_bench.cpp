// Log lines per second through ZLog into a file, beside spdlog's
// asynchronous file logger (the reference) measured in the same run. Both are
// timed until the file holds every byte of the run.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ZLog.h"

using namespace tov_shared;

namespace {

std::string benchDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/zlogbench.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

void startZLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZLog::setCustomLogPath(benchDir());
        ZLog::init("bench", true, false, LOG_INFO, 5, int64_t(1) << 40);
    });
}

std::shared_ptr<spdlog::logger> spdLogger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        spdlog::init_thread_pool(1 << 16, 1);
        auto l = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
            "bench", benchDir() + "/spdlog.log", true);
        l->set_pattern("%d-%m-%y %H:%M:%S [%l] <%t> %v");
        l->set_level(spdlog::level::info);
        return l;
    }();
    return logger;
}

std::mutex ratesMutex;
std::map<std::string, std::vector<double>> rates;  // lines per second, by benchmark, per repetition

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

// Thread 0 times the whole run, including the wait until every line is
// written, so a logger cannot look fast by only queueing.
template <typename Log, typename Drain>
void runLines(benchmark::State& state, const std::string& key, Log log, Drain drain) {
    static Clock::time_point started;
    if (state.thread_index() == 0) started = Clock::now();
    int64_t i = 0;
    for (auto _ : state) log(i++);
    if (state.thread_index() == 0) {
        drain();
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        double lines = double(state.iterations()) * state.threads();
        std::lock_guard<std::mutex> g(ratesMutex);
        rates[key + "/" + std::to_string(state.threads())].push_back(lines / seconds);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ZLogEnabled(benchmark::State& state) {
    startZLog();
    runLines(state, "zlog",
             [](int64_t i) { ZLOG_INFO << "transfer of block " << i << " finished in " << 17 << " ms"; },
             [] { ZLog::flush(); });
}

// True once the file ends with text; waits at most ten seconds.
bool waitForTail(const std::string& path, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    std::string tail(text.size(), '\0');
    while (!found && Clock::now() < deadline) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size >= off_t(text.size()) &&
            ::pread(fd, &tail[0], tail.size(), st.st_size - off_t(tail.size())) == ssize_t(tail.size())) {
            found = tail == text;
        }
        if (!found) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ::close(fd);
    return found;
}

void BM_SpdlogAsyncEnabled(benchmark::State& state) {
    auto logger = spdLogger();
    static int run = 0;
    runLines(state, "spdlog",
             [&](int64_t i) { logger->info("transfer of block {} finished in {} ms", i, 17); },
             [&] {
                 // The worker writes in queue order: once the run's last line
                 // is in the file, every line before it is too.
                 std::string last = "end of run " + std::to_string(++run);
                 logger->info(last);
                 logger->flush();
                 if (!waitForTail(benchDir() + "/spdlog.log", last + "\n")) std::abort();
             });
}

void BM_ZLogDisabled(benchmark::State& state) {
    startZLog();
    int64_t i = 0;
    for (auto _ : state) {
        ZLOG_DEBUG1 << "not written " << i++;
    }
    benchmark::DoNotOptimize(i);
}

void BM_SpdlogDisabled(benchmark::State& state) {
    auto logger = spdLogger();
    int64_t i = 0;
    for (auto _ : state) {
        logger->debug("not written {}", i++);
    }
    benchmark::DoNotOptimize(i);
}

BENCHMARK(BM_ZLogEnabled)->Threads(1)->Threads(8)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_SpdlogAsyncEnabled)->Threads(1)->Threads(8)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_ZLogDisabled);
BENCHMARK(BM_SpdlogDisabled);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (int threads : {1, 8}) {
        std::string t = std::to_string(threads);
        auto z = rates.find("zlog/" + t), s = rates.find("spdlog/" + t);
        if (z == rates.end() || s == rates.end()) continue;
        std::printf("lines/s with %d thread(s), until in the file: ZLog %.2f M/s | spdlog async %.2f M/s | ratio %.2f (aim >= 0.6)\n",
                    threads, median(z->second) / 1e6, median(s->second) / 1e6,
                    median(z->second) / median(s->second));
    }
    ZLog::shutdown();
    spdlog::shutdown();
    std::system(("rm -rf '" + benchDir() + "'").c_str());
    return 0;
}
