// What the benchmarks share: running a reference tool with its output
// discarded, the figure printed beside the project's own.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// Runs argv (a full path first) with standard output to /dev/null and waits;
// its exit status, or -1 when it could not run or did not exit. usage, when
// given, receives what the child (and what it waited for) used, from wait4.
inline int runQuietly(const std::vector<std::string>& argv, rusage* usage = nullptr) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage used {};
    ::wait4(pid, &status, 0, &used);
    if (usage) *usage = used;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A number of /proc/<pid>/<file>'s line "name: N kB", in KiB; -1 when absent.
inline long procKiB(pid_t pid, const char* file, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Google Benchmark's start with five repetitions unless the command line
// names a count, in random interleaving: the two sides of a ratio alternate
// and see the same load.
// Google Benchmark keeps pointers into the arguments (the program's name for
// its "Running" line), so they live as long as the program.
inline void initializeRepeated(int argc, char** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> args;
    texts.assign(argv, argv + argc);
    bool given = false;
    for (const std::string& text : texts) given = given || text.rfind("--benchmark_repetitions", 0) == 0;
    if (!given) texts.push_back("--benchmark_repetitions=5");
    texts.push_back("--benchmark_enable_random_interleaving=true");
    args.clear();
    for (std::string& text : texts) args.push_back(&text[0]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

// The console report, keeping for each row (the registered name, what
// precedes the first "/") the real time per iteration of every repetition;
// the aggregate rows (mean, median, stddev) are not runs and are skipped.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                runs_[rowOf(run)].push_back(run.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    // Median over the repetitions of row, 0 when it has none.
    double medianOf(const std::string& row) const {
        const auto found = runs_.find(row);
        return found == runs_.end() ? 0 : median(found->second);
    }
    bool has(const std::string& row) const { return runs_.count(row) > 0; }
    size_t repetitions(const std::string& row) const {
        const auto found = runs_.find(row);
        return found == runs_.end() ? 0 : found->second.size();
    }

private:
    static std::string rowOf(const Run& run) {
        const std::string name = run.benchmark_name();
        return name.substr(0, name.find('/'));
    }
    std::map<std::string, std::vector<double>> runs_;
};

// A new folder /tmp/<prefix>.XXXXXX; empty when none could be made.
inline std::string makeTempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    return ::mkdtemp(&pattern[0]) ? pattern : std::string();
}

// count empty files in folder, the i-th named nameOf(i).
template <typename NameOf>
bool makeEmptyFiles(const std::string& folder, int count, NameOf nameOf) {
    for (int i = 0; i < count; ++i) {
        const int fd = ::open((folder + "/" + nameOf(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// A row timed in real milliseconds.
template <typename Function, typename... Args>
benchmark::internal::Benchmark* registerRow(const std::string& name, Function function, Args... args) {
    return benchmark::RegisterBenchmark(name.c_str(), function, args...)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// For rows "<ours> N" and "<reference> N" of each size: the medians side by
// side, ours per entry against the smallest size's (aim: flat within 1.5x),
// and ours over the reference's time (aim at the largest size).
inline void printScaling(const RatioReporter& reporter, const std::string& ours, const std::string& reference,
                         const std::vector<int>& sizes, double aimAtLargest) {
    if (sizes.empty()) return;
    std::printf("median of %zu repetitions:\n", reporter.repetitions(ours + " " + std::to_string(sizes[0])));
    double first = 0;
    for (const int size : sizes) {
        const std::string n = std::to_string(size);
        const double own = reporter.medianOf(ours + " " + n), other = reporter.medianOf(reference + " " + n);
        if (own <= 0 || other <= 0) continue;
        const double perEntry = own * 1e3 / size;
        if (first == 0) first = perEntry;
        std::printf("%7d entries: %s %8.1f ms (%.2f us per entry, %.2fx the %d-entry figure, aim <= 1.5) | "
                    "%s %8.1f ms | %.2fx %s's time",
                    size, ours.c_str(), own, perEntry, perEntry / first, sizes[0], reference.c_str(), other,
                    own / other, reference.c_str());
        if (size == sizes.back()) std::printf(" (aim <= %.2f)", aimAtLargest);
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // namespace bench_support
