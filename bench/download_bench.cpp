// Download of one large update archive from a loopback TLS server through the
// updater's download(), beside curl fetching the same file from the same
// server in the same run: both rates (median of the repetitions, 5 unless
// --benchmark_repetitions says otherwise, the two sides interleaved), their
// ratio and the peak RSS growth.
// The server is nginx with a generated configuration, or the service double
// when nginx is not installed. Size in MiB: VESSOLIN_BENCH_DOWNLOAD_MIB
// (default 1024).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "common/ZLog.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/TestSupport.h"
#include "tests/peer/ServiceDouble.h"
#include "updater/Download.h"

namespace sd = service_double;
using tov_shared::testing_support::freeLoopbackPort;
using tov_shared::testing_support::loopbackAccepts;

namespace {

const char* const kArchive = "/big.zip";

// Unset, non-numeric, zero and negative settings all fall back to 1024, since atoll gives 0 for
// text it cannot parse. A setting of 64 gives 64 * 1024 * 1024 = 67108864 bytes. Both the server
// setup and the final summary call this, so the variable must not change during the run.
uint64_t archiveBytes() {
    const char* mib = std::getenv("VESSOLIN_BENCH_DOWNLOAD_MIB");
    const uint64_t count = mib && std::atoll(mib) > 0 ? static_cast<uint64_t>(std::atoll(mib)) : 1024;
    return count * 1024 * 1024;
}

// One loopback TLS server of the archive for the whole run.
class ArchiveServer {
public:
    // Builds the archive first, then picks the server, so that kind and port describe whichever
    // one ended up serving it.
    ArchiveServer() : certificate(dir) {
        ::chmod(dir.path.c_str(), 0755);
        const std::string www = dir.file("www");
        ::mkdir(www.c_str(), 0755);
        const std::string file = www + kArchive;
        // Sparse: quick to make; the bytes on the wire are what count.
        if (::truncate(file.c_str(), 0) != 0) sd::writeText(file, "");
        // Extends the empty file to full size without writing data. The first truncate fails when
        // the file does not exist yet, and writeText then creates it.
        if (::truncate(file.c_str(), static_cast<off_t>(archiveBytes())) != 0) std::abort();
        ::chmod(file.c_str(), 0644);
        ::chmod(certificate.key.c_str(), 0644);
        if (::access("/usr/sbin/nginx", X_OK) == 0 && startNginx(www)) {
            kind = "nginx";
            return;
        }
        kind = "service double";
        // The double takes a JSON map from request path to replies, here {"/big.zip": {"replies":
        // [{"file": "<dir>/www/big.zip"}]}}. Its own port replaces the one a failed nginx start
        // may have left.
        double_ = std::make_unique<sd::ServiceDouble>(
            dir, certificate, std::string("{\"") + kArchive + "\": {\"replies\": [{\"file\": \"" + file + "\"}]}}");
        port = double_->httpsPort();
    }
    ~ArchiveServer() = default;  // nginx's process group goes with its ChildProcess
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + kArchive; }

    // Declared before certificate, which is constructed from it, and before the server members, so
    // it is destroyed after all of them.
    sd::TempDir dir;
    sd::Certificate certificate;
    std::string kind;
    int port = -1;

private:
    // Returns true once nginx accepts connections. The configuration keeps nginx in the foreground
    // as a single process and puts its pid, log and temporary paths under the test directory, away
    // from the system-wide defaults.
    bool startNginx(const std::string& www) {
        port = freeLoopbackPort();
        const std::string conf = dir.file("nginx.conf");
        const std::string d = dir.path;
        sd::writeText(conf,
                      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
                      "error_log " + d + "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
                      "  client_body_temp_path " + d + "/t1;\n  proxy_temp_path " + d + "/t2;\n"
                      "  fastcgi_temp_path " + d + "/t3;\n  uwsgi_temp_path " + d + "/t4;\n"
                      "  scgi_temp_path " + d + "/t5;\n  server {\n    listen 127.0.0.1:" +
                          std::to_string(port) + " ssl;\n    ssl_certificate " + certificate.cert +
                          ";\n    ssl_certificate_key " + certificate.key + ";\n    root " + www +
                          ";\n  }\n}\n");
        nginxProcess = std::make_unique<tov_shared::testing_support::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-c", conf, "-p", d, "-e", d + "/error.log"});
        nginx = nginxProcess->pid();
        // Polls for up to 250 * 20 ms = 5 s, not counting the probes themselves. A pid that is not
        // positive skips the wait and leads to the fallback.
        for (int i = 0; i < 250 && nginx > 0; ++i) {
            if (loopbackAccepts(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<tov_shared::testing_support::ChildProcess> nginxProcess;
    pid_t nginx = -1;
    std::unique_ptr<sd::ServiceDouble> double_;
};

// Constructed on the first call and shared by both benchmarks, so they fetch the same file from
// the same server.
ArchiveServer& server() {
    static ArchiveServer instance;
    return instance;
}

// ru_maxrss is a high-water mark, in KiB on Linux, and never falls. For RUSAGE_CHILDREN it is the
// largest single waited-for child, not a sum.
long peakKiB(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

// Largest rise over the repetitions. If the peak goes from 20000 to 28000 KiB in the first and
// stays there in the second, the rises are 8000 and 0, and 8000 is kept.
long ourGrowthKiB = 0;
long curlPeakKiB = 0;

void BM_UpdaterDownload(benchmark::State& state) {
    // Called ahead of the timed loop to keep server setup out of the measurement. The certificate
    // must also be in SSL_CERT_FILE, which OpenSSL reads for its default trust store, before the
    // download starts.
    ArchiveServer& s = server();
    ::setenv("SSL_CERT_FILE", s.certificate.cert.c_str(), 1);
    const std::string target = s.dir.file("ours.zip");
    for (auto _ : state) {
        const long before = peakKiB(RUSAGE_SELF);
        const std::string result = tov_shared::download(tov_shared::URL(s.url()), target, "", true);
        if (result != "OK") state.SkipWithError("download failed");
        ourGrowthKiB = std::max(ourGrowthKiB, peakKiB(RUSAGE_SELF) - before);
        // Deleting the file is kept off the clock, and the next repetition starts without an old
        // target.
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetLabel(s.kind);
}

void BM_CurlDownload(benchmark::State& state) {
    ArchiveServer& s = server();
    const std::string target = s.dir.file("curl.zip");
    for (auto _ : state) {
        // The timing covers starting the curl process as well as the transfer. The certificate is
        // passed by option here, not through the environment.
        const int code = bench_support::runQuietly(
            {"/usr/bin/curl", "-s", "--cacert", s.certificate.cert, "-o", target, s.url()});
        if (code != 0) state.SkipWithError("curl failed");
        curlPeakKiB = peakKiB(RUSAGE_CHILDREN);
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetLabel(s.kind);
}

}  // namespace

int main(int argc, char** argv) {
    tov_shared::ZLog::setReportingLevel(tov_shared::LOG_WARNING);
    bench_support::initializeRepeated(argc, argv);
    // One iteration per repetition makes each sample one full download. Real time is needed
    // because CPU time would leave out waiting on the network and the work done in the curl child.
    benchmark::RegisterBenchmark("updater", BM_UpdaterDownload)
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("curl", BM_CurlDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match the registered ones.
    const double ours = reporter.medianOf("updater"), curl = reporter.medianOf("curl");
    const double mib = archiveBytes() / (1024.0 * 1024.0);
    // Skipped unless both sides have a positive median, as when a filter runs only one. Medians
    // are in milliseconds: 1024 MiB in 2000 ms is 512 MiB/s. The ratio of rates is the inverse
    // ratio of times, so 1800 ms for curl gives 1800 / 2000 = 0.90. The aims are only printed and
    // do not affect the exit code.
    if (ours > 0 && curl > 0)
        std::printf("%.0f MiB, median of %zu repetitions: download %.0f MiB/s, curl %.0f MiB/s, ratio %.2f "
                    "(aim >= 0.8); RSS growth %.1f MiB (aim <= 16), curl peak RSS %.1f MiB\n",
                    mib, reporter.repetitions("updater"), mib / (ours / 1e3), mib / (curl / 1e3), curl / ours,
                    ourGrowthKiB / 1024.0, curlPeakKiB / 1024.0);
    benchmark::Shutdown();
    return 0;
}
