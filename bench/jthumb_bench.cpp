// A 128x128 thumbnail of two 24-megapixel JPEGs through the codec layer,
// beside ImageMagick's "convert -thumbnail 128x128>" and "djpeg -scale 1/8"
// of the same files in the same run. Aims: at least 5x faster than convert on
// the smooth image and 3x on the noisy one, at most 1.2x djpeg's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "thumbs/JThumb.h"

namespace {

using tov_shared::JThumbImage;

// Set by makeImages; main also puts convert's output here and removes the whole folder at the end.
std::string g_dir;
std::map<std::string, std::string> g_images;  // "smooth" and "noisy" to their paths

// Returns the command's exit code, 127 if it could not be executed, or -1 if fork failed or a
// signal ended it. The first word must be a full path, because execv does not search PATH.
int runQuiet(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // The pointers refer to the strings in argv, which outlive the exec call. execv wants
        // non-const pointers and a null entry to mark the end.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool makeImages() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/jthumbbench.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_dir = tmpl;
    g_images["smooth"] = g_dir + "/smooth.jpg";
    g_images["noisy"] = g_dir + "/noisy.jpg";
    // 6000x4000 is 24 million pixels. The noisy image uses a fixed seed so its noise repeats from
    // run to run, and it is not attempted if the smooth one fails.
    return runQuiet({"/usr/bin/convert", "-size", "6000x4000", "gradient:navy-orange", "-quality", "90",
                     g_images["smooth"]}) == 0 &&
           runQuiet({"/usr/bin/convert", "-seed", "5", "-size", "6000x4000", "gradient:navy-orange", "-attenuate",
                     "0.25", "+noise", "Gaussian", "-quality", "92", g_images["noisy"]}) == 0;
}

void BM_Layer(benchmark::State& state, const std::string& name) {
    const std::string& path = g_images[name];
    for (auto _ : state) {
        JThumbImage* im = tov_shared::jthumb_open_file(path.c_str());
        if (!im) {
            state.SkipWithError("open failed");
            break;
        }
        int w = 0, h = 0;
        tov_shared::jthumb_get_size(im, &w, &h);
        // The longer side becomes 128 and the other follows in integer arithmetic, rounded down:
        // 6000x4000 gives tw = 128 and th = 128 * 4000 / 6000 = 85.
        const int tw = w >= h ? 128 : 128 * w / h, th = w >= h ? 128 * h / w : 128;
        tov_shared::jthumb_set_decode_size(im, tw, th);
        unsigned char* out = nullptr;
        int size = 0;
        tov_shared::jthumb_set_memory_output(im, &out, &size);
        const int result = tov_shared::jthumb_encode(im);
        tov_shared::jthumb_close(im);
        // The output buffer belongs to this caller. Closing and freeing come before the result is
        // checked, so a failed encode releases both too; out starts as null, which free accepts.
        std::free(out);
        if (result != 0) {
            state.SkipWithError("encode failed");
            break;
        }
    }
}

// Times the whole command, including process start and exit, whereas BM_Layer runs inside this
// process.
void BM_Command(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        if (runQuiet(argv) != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    // Must precede the registration below, which copies the image paths out of g_images.
    if (!makeImages()) {
        std::fprintf(stderr, "cannot make the test images with /usr/bin/convert\n");
        return 1;
    }
    for (const char* name : {"smooth", "noisy"}) {
        const std::string path = g_images[name];
        // The row names built here are the keys medianOf looks up after the run, so a change must
        // be made in both places.
        benchmark::RegisterBenchmark((std::string("layer ") + name).c_str(), BM_Layer, std::string(name))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // No shell is involved, so the ">" reaches convert as part of the geometry, where it means
        // to shrink only images larger than 128x128.
        benchmark::RegisterBenchmark((std::string("convert ") + name).c_str(), BM_Command,
                                     std::vector<std::string>{"/usr/bin/convert", path, "-thumbnail", "128x128>",
                                                              g_dir + "/convert.jpg"})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // At 1/8 a 6000x4000 image decodes to 750x500. djpeg only decodes and its output is
        // discarded, so unlike the other two rows it encodes no thumbnail.
        benchmark::RegisterBenchmark((std::string("djpeg ") + name).c_str(), BM_Command,
                                     std::vector<std::string>{"/usr/bin/djpeg", "-scale", "1/8", "-outfile",
                                                              "/dev/null", path})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("median of %zu repetitions:\n", reporter.repetitions("layer smooth"));
    for (const std::string name : {"smooth", "noisy"}) {
        const double layer = reporter.medianOf("layer " + name), convert = reporter.medianOf("convert " + name),
                     djpeg = reporter.medianOf("djpeg " + name);
        // An image is left out of the report unless all three rows have a time, which also keeps
        // the divisions below from hitting zero.
        if (layer <= 0 || convert <= 0 || djpeg <= 0) continue;
        // Both ratios are relative to the layer's time: with layer 50 ms, convert 300 ms and djpeg
        // 50 ms it prints 6.0x faster and 1.00x.
        std::printf("%s: layer %.1f ms, convert %.1f ms (%.1fx faster, aim %s), djpeg %.1f ms (%.2fx its time, aim <= 1.2)\n",
                    name.c_str(), layer, convert, convert / layer, name == "smooth" ? ">= 5" : ">= 3", djpeg,
                    layer / djpeg);
    }
    std::fflush(stdout);
    // Runs after the last benchmark, since every row reads its image from this folder.
    runQuiet({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
