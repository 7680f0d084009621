// Copying through the resource handler, as COPY_RESOURCE does with its
// progress record after every entry, beside `cp -r` of the same tree in the
// same run: trees of 100, 1,000 and 10,000 small files (folders of 100) and
// one large file (VESSOLIN_BENCH_COPY_MIB, default 1024). Each row is the
// median of the repetitions (5 unless --benchmark_repetitions says
// otherwise); handler and cp alternate within each repetition, each run
// starting from a source in the page cache and an empty destination.
// Beside each wall time the CPU time: the whole process's (user and system,
// every thread, the logger's included) against cp's from wait4, and of it
// the copying thread's own.
// The large file is copied within memory (/dev/shm, or
// VESSOLIN_BENCH_COPY_LARGE_DIR): on a disk, the write-back of one side's
// gigabyte, and of whatever else the machine writes, lands in the other
// side's run and swamps the copy itself; its row also prints the spread.
// The load rows copy the 10,000 files again while `stress-ng --cpu` keeps
// busy the cores the bench runs on, one worker each: run the bench pinned
// (taskset -c A,B), and the load shares those cores with it, started before
// and stopped after each run outside its timing.
// Aims: cp's time / the handler's >= 1 for 10,000 files, quiet and loaded,
// and for the large file; the handler's CPU / cp's <= 1.2 for 10,000 files,
// quiet and loaded; time per file flat within 1.5x from 100 to 10,000 files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/ZLog.h"
#include "shared/resource/FileResourceHandler.h"

namespace {

constexpr int FILES_PER_FOLDER = 100;
const int kTreeSizes[] = {100, 1000, 10000};
std::string g_dir;       // the trees, on the machine's disk
std::string g_largeDir;  // the large file, in memory

// What one run of a row cost, in seconds.
struct RunCost {
    double wall = 0;
    double cpu = 0;     // the whole process's (cp's, from wait4), user and system
    double thread = 0;  // of it the copying thread's; 0 for cp
};
// Every run of each row, per its registered name.
std::map<std::string, std::vector<RunCost>> g_runs;

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double cpuSeconds(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }
double cpuSeconds(int who) {
    rusage u {};
    ::getrusage(who, &u);
    return cpuSeconds(u);
}

uint64_t largeBytes() {
    const char* mib = std::getenv("VESSOLIN_BENCH_COPY_MIB");
    const long long count = mib && std::atoll(mib) > 0 ? std::atoll(mib) : 1024;
    return static_cast<uint64_t>(count) << 20;
}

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

std::string treeName(int files) { return "/tree-" + std::to_string(files); }

bool makeTree(int files) {
    const std::string payload(100, 'x');
    const std::string top = g_dir + treeName(files);
    if (::mkdir(top.c_str(), 0755) != 0) return false;
    for (int d = 0; d * FILES_PER_FOLDER < files; ++d) {
        const std::string folder = top + "/folder-" + std::to_string(d);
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

// Filled, not sparse: both sides move every byte.
bool makeLargeFile() {
    const int fd = ::open((g_largeDir + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
    bool ok = true;
    for (uint64_t done = 0; ok && done < largeBytes(); done += block.size())
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ::close(fd);
    return ok;
}

// The logger running as the agent runs it, writing its numbered files (into
// the bench's folder, the console left out of the report): each copied
// file's INFO line is written while the copy goes on, not left queued, and
// a run ends when its lines are in the file.
bool startLogger() {
    const std::string folder = g_dir + "/log";
    if (::mkdir(folder.c_str(), 0755) != 0) return false;
    tov_shared::ZLog::setCustomLogPath(folder);
    tov_shared::ZLog::init("copy_bench", true, false, tov_shared::LOG_INFO, 10, 8388608);
    return true;
}

bool makeSources() {
    g_dir = bench_support::makeTempFolder("copybench");
    if (g_dir.empty()) return false;
    if (::mkdir((g_dir + "/dst").c_str(), 0755) != 0) return false;
    if (!startLogger()) return false;
    for (const int files : kTreeSizes)
        if (!makeTree(files)) return false;
    const char* large = std::getenv("VESSOLIN_BENCH_COPY_LARGE_DIR");
    std::string pattern = std::string(large && *large ? large : "/dev/shm") + "/copybench.XXXXXX";
    if (!::mkdtemp(&pattern[0])) return false;
    g_largeDir = pattern;
    if (::mkdir((g_largeDir + "/dst").c_str(), 0755) != 0) return false;
    const bool made = makeLargeFile();
    ::sync();
    return made;
}

// Outside the timing: the next run starts with an empty destination and no
// dirty pages of the last one still being written back.
void clearDestination(const std::string& root) {
    bench_support::runQuietly({"/bin/rm", "-rf", root + "/dst"});
    ::mkdir((root + "/dst").c_str(), 0755);
    ::sync();
}

// Outside the timing, before each side's run: the source's content and
// entries in the page cache, so neither side pays for reading what the
// other's last run left cold (the large file need not stay cached between
// runs on a loaded machine).
void warmSource(const std::string& root, const std::string& source) {
    bench_support::runQuietly({"/usr/bin/grep", "-r", "-q", "-F", "no-such-text-in-the-sources", root + source});
}

bool isLarge(const std::string& source) { return source == "/large.bin"; }
const std::string& rootOf(const std::string& source) { return isLarge(source) ? g_largeDir : g_dir; }

using Clock = std::chrono::steady_clock;

// The cores the bench may run on, as "a,b,c"; count gets how many, and
// pinned whether that is fewer than the online cores.
std::string ownCores(int& count, bool& pinned) {
    cpu_set_t own;
    CPU_ZERO(&own);
    count = 0;
    pinned = false;
    if (::sched_getaffinity(0, sizeof own, &own) != 0) return std::string();
    std::string list;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &own)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        ++count;
    }
    pinned = count < online;
    return list;
}

// stress-ng's CPU workers on the bench's own cores, one each, while the
// object lives.
class Load {
public:
    Load() {
        int count = 0;
        bool pinned = false;
        const std::string cores = ownCores(count, pinned);
        if (count == 0) return;
        const std::vector<std::string> words = {"/usr/bin/stress-ng", "--quiet", "--cpu", std::to_string(count),
                                                "--taskset", cores, "--timeout", "600"};
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Running once its workers are: each one a child of stress-ng.
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
        while (workers() < count && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        workers_ = workers();
    }
    ~Load() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    int workerCount() const { return workers_; }

private:
    int workers() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        int n = 0;
        for (long child; in >> child;) ++n;
        return n;
    }
    pid_t pid_ = -1;
    int workers_ = 0;
};

// source: "/tree-N" or "/large.bin"; expected: the files the record counts.
void BM_Handler(benchmark::State& state, const std::string& row, const std::string& source, int expected,
                bool loaded) {
    const std::string& root = rootOf(source);
    tov_shared::FileResourceHandler handler(root, tov_shared::FileResourceHandler::THUMBNAILS_NONE);
    Table table;
    for (auto _ : state) {
        state.PauseTiming();
        warmSource(root, source);
        std::unique_ptr<Load> load(loaded ? new Load : nullptr);
        if (load) state.counters["load_workers"] = load->workerCount();
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        const double processBefore = cpuSeconds(RUSAGE_SELF), threadBefore = cpuSeconds(RUSAGE_THREAD);
        try {
            handler.copyResources(nullptr, 1, table, source, "/dst", "Fail", true, true);
            // Timed until the copy's lines are in the log file.
            tov_shared::ZLog::flush();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        RunCost cost;
        cost.thread = cpuSeconds(RUSAGE_THREAD) - threadBefore;
        cost.cpu = cpuSeconds(RUSAGE_SELF) - processBefore;
        cost.wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.PauseTiming();
        load.reset();
        g_runs[row].push_back(cost);
        tov_shared::GetMonitoredResponse record(1);
        table.get(record);
        if (record.getCurrentFileCount() != expected) {
            state.SkipWithError("wrong file count");
            break;
        }
        clearDestination(root);
        state.ResumeTiming();
    }
}

void BM_Cp(benchmark::State& state, const std::string& row, const std::string& source, bool loaded) {
    const std::string& root = rootOf(source);
    for (auto _ : state) {
        state.PauseTiming();
        warmSource(root, source);
        std::unique_ptr<Load> load(loaded ? new Load : nullptr);
        if (load) state.counters["load_workers"] = load->workerCount();
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        rusage used {};
        if (bench_support::runQuietly({"/bin/cp", "-r", root + source, root + "/dst/"}, &used) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        RunCost cost;
        cost.wall = std::chrono::duration<double>(Clock::now() - start).count();
        cost.cpu = cpuSeconds(used);
        state.PauseTiming();
        load.reset();
        g_runs[row].push_back(cost);
        clearDestination(root);
        state.ResumeTiming();
    }
}

// The median over a row's runs of one cost, in milliseconds.
double medianCost(const std::string& row, double RunCost::*part) {
    std::vector<double> values;
    for (const RunCost& run : g_runs[row]) values.push_back(run.*part * 1e3);
    return bench_support::median(values);
}

// CPU beside CPU for a pair of rows: the handler's whole process, its
// copying thread and the rest (the logger, mostly), cp's from wait4.
void printCpu(const std::string& ours, const std::string& cp, bool aimed) {
    const double process = medianCost(ours, &RunCost::cpu), thread = medianCost(ours, &RunCost::thread);
    const double cpCpu = medianCost(cp, &RunCost::cpu);
    if (process <= 0 || cpCpu <= 0) return;
    std::printf("%14s CPU: handler %8.1f ms (copying thread %.1f ms, other threads %.1f ms) | cp -r %8.1f ms | "
                "handler's CPU / cp's %.2f",
                "", process, thread, process - thread, cpCpu, process / cpCpu);
    if (aimed) std::printf(" (aim <= 1.2)");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    if (!makeSources()) {
        std::fprintf(stderr, "cannot make the copy sources\n");
        return 1;
    }
    for (const int files : kTreeSizes) {
        const std::string n = std::to_string(files);
        benchmark::RegisterBenchmark(("handler " + n).c_str(), BM_Handler, "handler " + n, treeName(files), files,
                                     false)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(files >= 10000 ? 1 : 10);
        benchmark::RegisterBenchmark(("cp " + n).c_str(), BM_Cp, "cp " + n, treeName(files), false)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(files >= 10000 ? 1 : 10);
    }
    const int loadedFiles = kTreeSizes[2];
    benchmark::RegisterBenchmark("handler loaded", BM_Handler, std::string("handler loaded"), treeName(loadedFiles),
                                 loadedFiles, true)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("cp loaded", BM_Cp, std::string("cp loaded"), treeName(loadedFiles), true)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("handler large", BM_Handler, std::string("handler large"), std::string("/large.bin"),
                                 1, false)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("cp large", BM_Cp, std::string("cp large"), std::string("/large.bin"), false)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("median of %zu repetitions:\n", reporter.repetitions("handler 10000"));
    double firstPerFile = 0;
    for (const int files : kTreeSizes) {
        const std::string n = std::to_string(files);
        const double ours = reporter.medianOf("handler " + n), cp = reporter.medianOf("cp " + n);
        if (ours <= 0 || cp <= 0) continue;
        const double perFile = ours * 1e3 / files;
        if (firstPerFile == 0) firstPerFile = perFile;
        std::printf("%6d files: handler %8.1f ms (%.1f us per file, %.2fx the 100-file figure, aim <= 1.5) | "
                    "cp -r %8.1f ms | cp's time / handler's %.2f (aim >= 1)\n",
                    files, ours, perFile, perFile / firstPerFile, cp, cp / ours);
        printCpu("handler " + n, "cp " + n, files == kTreeSizes[2]);
    }
    {
        int count = 0;
        bool pinned = false;
        const std::string cores = ownCores(count, pinned);
        const double ours = reporter.medianOf("handler loaded"), cp = reporter.medianOf("cp loaded");
        if (ours > 0 && cp > 0)
            std::printf("%6d files, stress-ng --cpu %d on the bench's cores (%s %s): handler %8.1f ms | "
                        "cp -r %8.1f ms | cp's time / handler's %.2f (aim >= 1)\n",
                        loadedFiles, count, pinned ? "pinned to" : "not pinned, every core:", cores.c_str(), ours,
                        cp, cp / ours);
        printCpu("handler loaded", "cp loaded", true);
    }
    const double ours = reporter.medianOf("handler large"), cp = reporter.medianOf("cp large");
    auto spread = [](const std::string& row) {
        const std::vector<RunCost>& runs = g_runs[row];
        if (runs.empty()) return std::string();
        const auto [low, high] = std::minmax_element(
            runs.begin(), runs.end(), [](const RunCost& a, const RunCost& b) { return a.wall < b.wall; });
        char text[64];
        std::snprintf(text, sizeof text, " (runs %.1f-%.1f ms)", low->wall * 1e3, high->wall * 1e3);
        return std::string(text);
    };
    if (ours > 0 && cp > 0)
        std::printf("%llu MiB file in %s: handler %.1f ms%s | cp %.1f ms%s | cp's time / handler's %.2f (aim >= 1)\n",
                    static_cast<unsigned long long>(largeBytes() >> 20), g_largeDir.c_str(), ours,
                    spread("handler large").c_str(), cp, spread("cp large").c_str(), cp / ours);
    printCpu("handler large", "cp large", false);
    std::fflush(stdout);
    tov_shared::ZLog::shutdown();
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    bench_support::runQuietly({"/bin/rm", "-rf", g_largeDir});
    benchmark::Shutdown();
    return 0;
}
