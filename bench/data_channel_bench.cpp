// One large download through the data channel (socket pool, data socket,
// spooler, resource stream) over loopback TLS into `openssl s_server`,
// beside `openssl s_client` fetching the same file from `openssl s_server
// -WWW` in the same run (aim: ratio 0.9); and the same download encrypted (key from the
// service double's PKI server) beside the bare AES-256-GCM rate of EVP over
// the same blocks (aim: ratio 0.7). Size in MiB: VESSOLIN_BENCH_DATA_MIB
// (default 1024). Needs the fixture account vtest_alice
// (scripts/make-fixtures.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/User.h"
#include "common/ZLog.h"
#include "common/tests/TestSupport.h"
#include "config/CfgSettings.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/DataSpooler.h"
#include "data/SocketPool.h"
#include "data/tests/DataTestSupport.h"
#include "device/DeviceSettings.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
namespace sd = service_double;
using testing_support::freeLoopbackPort;
using testing_support::loopbackAccepts;

namespace {

const char* const kDevice = "DEV-BENCH";
const char* const kToken = "dG9rZW4taXYtYnl0ZXMtMTIz";

uint64_t contentBytes() {
    const char* mib = std::getenv("VESSOLIN_BENCH_DATA_MIB");
    const uint64_t count = mib && std::atoll(mib) > 0 ? static_cast<uint64_t>(std::atoll(mib)) : 1024;
    return count * 1024 * 1024;
}

// argv in folder cwd, stdin from in (a path, or the read end of a pipe when
// inFd >= 0), stdout and stderr to /dev/null.
pid_t spawn(const std::vector<std::string>& args, const std::string& in, int inFd = -1,
            const std::string& cwd = "") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int input = inFd >= 0 ? inFd : ::open(in.c_str(), O_RDONLY);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(input, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// What the runs share: the file, the sink, the account and the PKI server.
struct World {
    sd::TempDir dir;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
    std::string file;
    int sinkPort = 0;
    pid_t sink = -1;
    int sinkInput[2] = {-1, -1};
    int webPort = 0;
    pid_t web = -1;

    bool start(uint64_t bytes) {
        ::chmod(dir.path.c_str(), 0711);
        file = dir.file("content.bin");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Filled, not sparse: the page cache holds what both sides read.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
        for (uint64_t done = 0; done < bytes; done += block.size())
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return false;
        ::close(fd);
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
        service = std::make_unique<sd::ServiceDouble>(dir, *certificate, R"({"/pki": {"pki": {}}})");
        // The sink reads what the data channel sends; its standard input
        // stays open (s_server ends a connection at the end of its input).
        if (::pipe(sinkInput) != 0) return false;
        sinkPort = freeLoopbackPort();
        sink = spawn({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(sinkPort), "-cert",
                      certificate->cert, "-key", certificate->key, "-no_ticket"},
                     "", sinkInput[0]);
        ::close(sinkInput[0]);
        // The reference: s_server serving the file, s_client fetching it.
        webPort = freeLoopbackPort();
        web = spawn({"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(webPort),
                     "-cert", certificate->cert, "-key", certificate->key, "-no_ticket"},
                    "/dev/null", -1, dir.path);
        sd::writeText(dir.file("get.txt"), "GET /content.bin HTTP/1.0\r\n\r\n");
        for (int i = 0; i < 100 && !(loopbackAccepts(sinkPort) && loopbackAccepts(webPort)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return loopbackAccepts(sinkPort) && loopbackAccepts(webPort);
    }
    ~World() {
        for (const pid_t pid : {sink, web}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (sinkInput[1] >= 0) ::close(sinkInput[1]);
    }

    // Seconds for s_client to fetch the file from s_server.
    double referenceCopy() const {
        const auto begun = std::chrono::steady_clock::now();
        int status = 0;
        ::waitpid(spawn({"openssl", "s_client", "-quiet", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(webPort)},
                        dir.file("get.txt")),
                  &status, 0);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }

    // Seconds for the data channel to deliver the file into the sink.
    double dataChannel(User& alice, int32_t security, uint64_t bytes) const {
        DataHandler::getSettings()->removeCode(kDevice);
        DataHandler::getSettings()->addAccount(std::make_shared<CfgShare>(
            kDevice, "vtest_alice", "Alice-Pass-1", "", "pw", "", "", service->url("/pki"), security, ""));
        data_test::ResourceDevice device(dir.path, kDevice);
        DeviceSettings settings(&alice);
        settings.setProductionListener(&device);
        SocketPool::Hooks hooks;
        hooks.refreshSession = [](Session*) {};
        hooks.rollbackRevision = [](const DataRequest&) {};
        hooks.startTransfer = DataSpooler::factory();
        SocketPool pool(hooks, &settings);
        const SessionParams params("127.0.0.1", 4000, "127.0.0.1", sinkPort, DeviceID(kDevice), "Bench device", 30000,
                                   60000);
        const DataRequest request(Command(), params, "/content.bin", 0, -1, static_cast<int64_t>(bytes), 0, "",
                                  nullptr, "", kToken, security, false, "", {}, nullptr, false);
        const auto begun = std::chrono::steady_clock::now();
        if (!pool.request(nullptr, request, true)) return -1;
        sd::waitUntil([&] { return pool.size() == 0; }, std::chrono::seconds(600));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        pool.shutdown();
        return seconds;
    }
};

// Seconds for EVP AES-256-GCM to seal bytes in blocks of 131072, one context
// per block as the data channel does.
double bareGcm(uint64_t bytes) {
    std::vector<uint8_t> in(131072, 0x5A);
    std::vector<uint8_t> out(in.size());
    const uint8_t key[32] = {1};
    const uint8_t iv[12] = {2};
    uint8_t tag[16];
    const auto begun = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < bytes; done += in.size()) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(tag);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

void BM_BareGcmBlock(benchmark::State& state) {
    for (auto _ : state) bareGcm(131072);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 131072);
}
BENCHMARK(BM_BareGcmBlock)->MinTime(0.5);

double mibPerSecond(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1048576.0 / seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
    ZLog::setReportingLevel(LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!::getpwnam("vtest_alice")) {
        std::fprintf(stderr, "fixture account vtest_alice missing: run scripts/make-fixtures.sh\n");
        return 1;
    }
    const uint64_t bytes = contentBytes();
    World world;
    if (!world.start(bytes)) {
        std::fprintf(stderr, "openssl s_server or the service double did not start\n");
        return 1;
    }
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    const double reference = world.referenceCopy();
    const double plain = world.dataChannel(alice, 0, bytes);
    const double encrypted = world.dataChannel(alice, 1, bytes);
    const double gcm = bareGcm(bytes);
    const double ref = mibPerSecond(bytes, reference);
    const double ours = mibPerSecond(bytes, plain);
    const double enc = mibPerSecond(bytes, encrypted);
    const double bare = mibPerSecond(bytes, gcm);
    std::printf("data channel, %llu MiB over loopback TLS: plain %.0f MiB/s, openssl s_client %.0f MiB/s, "
                "ratio %.2f (aim >= 0.90)\n",
                static_cast<unsigned long long>(bytes >> 20), ours, ref, ref > 0 ? ours / ref : 0.0);
    std::printf("data channel encrypted: %.0f MiB/s, bare AES-256-GCM %.0f MiB/s, ratio %.2f (aim >= 0.70)\n", enc,
                bare, bare > 0 ? enc / bare : 0.0);
    // Encrypted content still crosses TLS: the plain transfer and the
    // sealing together bound what it can reach.
    const double bound = ours > 0 && bare > 0 ? 1.0 / (1.0 / ours + 1.0 / bare) : 0.0;
    std::printf("data channel encrypted beside plain transfer plus sealing (%.0f MiB/s): ratio %.2f\n", bound,
                bound > 0 ? enc / bound : 0.0);
    return 0;
}
