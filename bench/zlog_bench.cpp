// Log lines per second through ZLog into a file, beside spdlog's
// asynchronous file logger (the reference) measured in the same run. Both are
// timed until the file holds every byte of the run, and both queue without
// blocking: ZLog's queue has no bound, spdlog's holds a whole run.
// The steady rows log one line every 100 us, 1 ms and 10 ms and print the
// CPU the log thread took, beside a consumer that sleeps after every drain
// and is woken only by a line that finds it asleep (the reference), and the
// producer's CPU per line for both. Run them pinned (taskset -c A,B): the
// producer and the log thread then meet as on a machine with two cores.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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

std::set<long> threadIds() {
    std::set<long> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
        ::closedir(d);
    }
    return ids;
}

// The kernel id of ZLog's consumer: the thread that its start added.
long g_zlogThread = 0;

void startZLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::set<long> before = threadIds();
        ZLog::setCustomLogPath(benchDir());
        ZLog::init("bench", true, false, LOG_INFO, 5, int64_t(1) << 40);
        for (long id : threadIds())
            if (!before.count(id)) g_zlogThread = id;
    });
}

// CPU time a thread of this process has run, in seconds (the scheduler's
// own count, in nanoseconds).
double threadCpuSeconds(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return double(ns) / 1e9;
}

// Lines each producer thread logs in a throughput run, and the most threads.
constexpr int64_t kLinesPerThread = 50000;
constexpr int kMostThreads = 8;

std::shared_ptr<spdlog::logger> spdLogger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        // ZLog's queue has no bound: spdlog's holds every line of a run (and
        // the run's end line), so that neither side's producers ever wait for
        // room and both are timed the same way, until the file holds it all.
        spdlog::init_thread_pool(static_cast<size_t>(kLinesPerThread * kMostThreads + 1024), 1);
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

// The consumer strategy the logger had before it watched the queue: the
// consumer sleeps on the condition after every drain, and a line wakes it
// only when it finds it asleep with the queue empty; a drain is one write.
class SleepingConsumerLog {
public:
    explicit SleepingConsumerLog(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640)),
          thread_([this] { run(); }) {
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [this] { return tid_ != 0; });
    }
    ~SleepingConsumerLog() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    void log(const std::string& line) {
        std::unique_lock<std::mutex> l(m_);
        queue_ += line;
        ++queued_;
        const bool wake = waiting_ && queue_.size() == line.size();
        l.unlock();
        if (wake) wake_.notify_one();
    }
    void flush() {
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [this] { return written_ == queued_; });
    }
    long thread() const { return tid_; }

private:
    void run() {
        {
            std::lock_guard<std::mutex> l(m_);
            tid_ = static_cast<long>(::syscall(SYS_gettid));
        }
        done_.notify_all();
        std::string batch;
        for (;;) {
            uint64_t taken = 0;
            {
                std::unique_lock<std::mutex> l(m_);
                waiting_ = true;
                wake_.wait(l, [this] { return !queue_.empty() || stop_; });
                waiting_ = false;
                if (queue_.empty()) return;
                batch.swap(queue_);
                taken = queued_;
            }
            if (::write(fd_, batch.data(), batch.size()) < 0) std::abort();
            batch.clear();
            {
                std::lock_guard<std::mutex> l(m_);
                written_ = taken;
            }
            done_.notify_all();
        }
    }

    int fd_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::string queue_;
    uint64_t queued_ = 0, written_ = 0;
    bool waiting_ = false, stop_ = false;
    long tid_ = 0;
    std::thread thread_;
};

// Per steady row ("zlog/<gap>", "sleeping/<gap>"), per repetition: the log
// thread's share of a core and the producer's CPU per line in microseconds.
std::map<std::string, std::vector<double>> logShares, producerCosts;

const int64_t kSteadyGapsUs[] = {100, 1000, 10000};

// One line every gap for about a second (two for the longest gap), on
// absolute deadlines so that a late line does not push the rest back.
template <typename Log, typename Flush>
void runSteady(benchmark::State& state, const std::string& key, long logThread, Log log, Flush flush) {
    const int64_t gapUs = state.range(0);
    const int lines = gapUs >= 10000 ? 200 : int(1000000 / gapUs);
    for (auto _ : state) {
        const double logBefore = threadCpuSeconds(logThread);
        timespec cpu0, cpu1, next;
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        const auto started = Clock::now();
        for (int i = 0; i < lines; ++i) {
            next.tv_nsec += gapUs * 1000;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            log(i);
        }
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        flush();
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double logCpu = threadCpuSeconds(logThread) - logBefore;
        const double producerCpu = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
        state.counters["log_thread_%"] = 100 * logCpu / wall;
        state.counters["producer_us/line"] = producerCpu * 1e6 / lines;
        const std::string row = key + "/" + std::to_string(gapUs);
        logShares[row].push_back(100 * logCpu / wall);
        producerCosts[row].push_back(producerCpu * 1e6 / lines);
    }
}

void BM_ZLogSteady(benchmark::State& state) {
    startZLog();
    runSteady(state, "zlog", g_zlogThread,
              [](int i) { ZLOG_INFO << "Copying file: /srv/share/photos/2026/IMG_" << i << ".jpg"; },
              [] { ZLog::flush(); });
}

void BM_SleepingConsumerSteady(benchmark::State& state) {
    static SleepingConsumerLog reference(benchDir() + "/sleeping.log");
    std::string line;
    runSteady(state, "sleeping", reference.thread(),
              [&](int i) {
                  line = ZLog::timestamp() + " [INFO] <" + std::to_string(::syscall(SYS_gettid)) +
                         "> Copying file: /srv/share/photos/2026/IMG_" + std::to_string(i) + ".jpg\n";
                  reference.log(line);
              },
              [] { reference.flush(); });
}

BENCHMARK(BM_ZLogSteady)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_SleepingConsumerSteady)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ZLogEnabled)->Threads(1)->Threads(kMostThreads)->UseRealTime()->Iterations(kLinesPerThread);
BENCHMARK(BM_SpdlogAsyncEnabled)->Threads(1)->Threads(kMostThreads)->UseRealTime()->Iterations(kLinesPerThread);
BENCHMARK(BM_ZLogDisabled);
BENCHMARK(BM_SpdlogDisabled);

}  // namespace

int main(int argc, char** argv) {
    // The steady rows' repetitions alternate with the reference's, so both
    // see the same load.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    for (const int64_t gap : kSteadyGapsUs) {
        const std::string z = "zlog/" + std::to_string(gap), r = "sleeping/" + std::to_string(gap);
        if (!logShares.count(z) || !logShares.count(r)) continue;
        const double zs = median(logShares[z]), rs = median(logShares[r]);
        std::printf("a line every %lld us, median of %zu: log thread ZLog %.1f %% of a core | sleeping consumer "
                    "%.1f %% | ratio %.2f%s; producer CPU per line ZLog %.1f us | sleeping consumer %.1f us\n",
                    static_cast<long long>(gap), logShares[z].size(), zs, rs, rs > 0 ? zs / rs : 0.0,
                    gap == 100 ? " (aim <= 1.5)" : "", median(producerCosts[z]), median(producerCosts[r]));
    }
    for (int threads : {1, kMostThreads}) {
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
