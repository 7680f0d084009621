// Log lines per second through ZLog into a file, beside spdlog's
// asynchronous file logger measured in the same run.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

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
std::map<std::string, double> rates;  // lines per second, by benchmark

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
        rates[key + "/" + std::to_string(state.threads())] = lines / seconds;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ZLogEnabled(benchmark::State& state) {
    startZLog();
    runLines(state, "zlog",
             [](int64_t i) { ZLOG_INFO << "transfer of block " << i << " finished in " << 17 << " ms"; },
             [] { ZLog::flush(); });
}

void BM_SpdlogAsyncEnabled(benchmark::State& state) {
    auto logger = spdLogger();
    runLines(state, "spdlog",
             [&](int64_t i) { logger->info("transfer of block {} finished in {} ms", i, 17); },
             [&] {
                 logger->flush();
                 // flush() is itself queued; give the worker a moment to reach it.
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
        std::printf("lines/s with %d thread(s): ZLog %.0f, spdlog async %.0f, ratio %.2f (aim >= 0.50)\n",
                    threads, z->second, s->second, z->second / s->second);
    }
    ZLog::shutdown();
    spdlog::shutdown();
    std::system(("rm -rf '" + benchDir() + "'").c_str());
    return 0;
}
