// Extraction of a 200 MiB core update archive through extractArchive, beside
// "unzip -q" of the same archive in the same run; prints both rates and the
// ratio (aim: at least 0.8 of unzip's rate). The archive is made once by
// Python's zipfile: an application folder of 1 MiB files, half compressible.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "tests/peer/ServiceDouble.h"
#include "updater/ArchiveExtractor.h"

namespace sd = service_double;

namespace {

// Sets both the number of 1 MiB files the script writes and, through kMiB, the size the rates are
// computed from, so changing it keeps the two in step.
const int kFiles = 200;

struct Fixture {
    Fixture() {
        archive = dir.file("archive.zip");
        // Each file is 1024 pseudo-random bytes repeated 512 times (524288 bytes) followed by
        // 524288 zero bytes, which makes 1 MiB. The fixed seed gives the same contents on every
        // run.
        const std::string script =
            "import random, sys, zipfile\n"
            "r = random.Random(7)\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr('vessolinapp/', b'')\n"
            "    z.writestr('vessolin.3.1.22', b'agent')\n"
            "    for i in range(" + std::to_string(kFiles) + "):\n"
            "        half = bytes(r.getrandbits(8) for _ in range(1024)) * 512\n"
            "        z.writestr('vessolinapp/f%03d' % i, half + bytes(524288))\n";
        sd::writeText(dir.file("make.py"), script);
        // Neither benchmark has anything to extract without the archive, so a failed script ends
        // the program.
        if (sd::run({"python3", dir.file("make.py"), archive}) != 0) std::abort();
        // Must come before the first extractArchive call. The path lies inside the "install"
        // folder that BM_ExtractArchive clears and recreates.
        tov_shared::FileTools::setPaths(dir.file("install/vessolin"), "vessolinapp");
    }
    sd::TempDir dir;
    std::string archive;
};

Fixture& fixture() {
    // Built on the first call and shared afterwards. Both benchmarks call this ahead of their
    // loops, so making the archive is not timed.
    static Fixture instance;
    return instance;
}

// Each iteration overwrites these, so main reports the last one rather than a mean. They stay 0
// for a benchmark that did not run.
double ours = 0;
double unzipRate = 0;
const double kMiB = kFiles * 1.0;

void BM_ExtractArchive(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string install = f.dir.file("install");
    for (auto _ : state) {
        state.PauseTiming();
        tov_shared::File(install).removeAll(false);
        ::mkdir(install.c_str(), 0755);
        const std::string copy = install + "/update.zip";
        // The copy sits in the folder just cleared, so every iteration needs a new one; copying
        // happens while the timer is paused.
        sd::run({"cp", f.archive, copy});
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        std::string agent;
        if (!tov_shared::extractArchive(copy, "2.0.0", agent, false, "")) state.SkipWithError("extraction failed");
        ours = kMiB / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.counters["MiB_per_s"] = ours;
}

void BM_Unzip(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.dir.file("unzipped");
    for (auto _ : state) {
        state.PauseTiming();
        tov_shared::File(out).removeAll(false);
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        // The measured time includes starting the unzip process, not just its extraction.
        if (sd::run({"unzip", "-q", f.archive, "-d", out}) != 0) state.SkipWithError("unzip failed");
        unzipRate = kMiB / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.counters["MiB_per_s"] = unzipRate;
}

// Wall time is needed because the work of a child process is missing from this process's own CPU
// time.
BENCHMARK(BM_ExtractArchive)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Unzip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    tov_shared::ZLog::setReportingLevel(tov_shared::LOG_WARNING);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // A command-line filter can leave one rate at 0; the check then drops the line and avoids
    // dividing by zero.
    if (ours > 0 && unzipRate > 0)
        std::printf("extractArchive %.0f MiB/s, unzip -q %.0f MiB/s, ratio %.2f (aim >= 0.8)\n", ours, unzipRate,
                    ours / unzipRate);
    benchmark::Shutdown();
    return 0;
}
