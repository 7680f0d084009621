// One large download through the data channel (socket pool, data socket,
// spooler, resource stream) over loopback TLS 1.3, plain and encrypted (key
// from the service double's PKI server), each beside a tuned OpenSSL loop
// written here that does the same work plainly on one thread: read(2) of
// the same file in 128 KiB pieces and SSL_write of each; for the encrypted
// row each piece is first sealed with AES-256-GCM into the block the data
// channel sends (one context per block, as the channel does). Every side
// sends to the same receiver (a thread here, TLS 1.3 with
// TLS_AES_256_GCM_SHA384 only, so every side runs the same cipher) and the
// four alternate within each round, each round starting one side further
// on; every round is printed, and each figure is the median of the rounds
// (VESSOLIN_BENCH_DATA_ROUNDS; by default 5, and at sizes below 1 GiB as
// many as move 1 GiB, at most 15, since a short transfer is the noisier).
// Every side is timed from its start to the moment the receiver has read the
// whole content and the end of the connection: what lies in the socket
// buffers when a sender is done counts for both, and the data channel's
// teardown after the delivery counts for neither.
// As in the agent, the key pairs are made ahead from start-up; the device's
// one-time registration runs in an untimed first encrypted transfer, and
// each side begins once the next pair is ready, as it is for transfers that
// do not follow each other within a key generation.
// Aims: plain >= 0.95x its loop; encrypted >= 0.95x its sealing loop. The
// bare AES-256-GCM rate over the same blocks is printed for information.
// Sizes in MiB, comma-separated: VESSOLIN_BENCH_DATA_MIB (default 64,1024).
// Needs the fixture account vtest_alice (scripts/make-fixtures.sh). Pin it
// to two cores for comparable figures: taskset -c 2,3 data_channel_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/tests/TestSupport.h"
#include "config/CfgSettings.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/BlockFraming.h"
#include "data/DataSpooler.h"
#include "data/PKIHandler.h"
#include "data/SocketPool.h"
#include "data/tests/DataTestSupport.h"
#include "device/DeviceSettings.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
namespace sd = service_double;

namespace {

const char* const kDevice = "DEV-BENCH";
const char* const kToken = "dG9rZW4taXYtYnl0ZXMtMTIz";

std::vector<uint64_t> contentSizes() {
    const char* given = std::getenv("VESSOLIN_BENCH_DATA_MIB");
    const std::string list = given && *given ? given : "64,1024";
    std::vector<uint64_t> sizes;
    for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const long long mib = std::atoll(list.substr(at, comma - at).c_str());
        if (mib > 0) sizes.push_back(static_cast<uint64_t>(mib) * 1024 * 1024);
        at = comma + 1;
    }
    return sizes;
}

constexpr size_t kCopyBuffer = 131072;
const char* const kCipher = "TLS_AES_256_GCM_SHA384";

int rounds(uint64_t bytes) {
    const char* n = std::getenv("VESSOLIN_BENCH_DATA_ROUNDS");
    if (n && std::atoi(n) > 0) return std::atoi(n);
    const uint64_t gib = uint64_t{1} << 30;
    return bytes >= gib ? 5 : static_cast<int>(std::min<uint64_t>(15, std::max<uint64_t>(5, gib / bytes)));
}

using Clock = std::chrono::steady_clock;

// The TLS 1.3 receiver every side sends to: one connection at a time, read
// in 128 KiB pieces and dropped; an idle connection (a sender still getting
// its key) is kept. Owns its thread and joins it.
class Receiver {
public:
    bool start(const std::string& cert, const std::string& key) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(ctx, kCipher) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        SSL_CTX_set_num_tickets(ctx, 0);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
        return true;
    }
    ~Receiver() {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (listener >= 0) ::close(listener);
        SSL_CTX_free(ctx);
    }
    int port = 0;

    // Bytes the last connection delivered, once count connections have ended
    // (-1 when that does not happen within the limit); endedAt, when given,
    // gets the moment the receiver had read its end.
    int64_t receivedBy(int count, std::chrono::seconds limit, Clock::time_point* endedAt = nullptr) const {
        if (!sd::waitUntil([&] { return ended.load() >= count; }, limit)) return -1;
        if (endedAt) *endedAt = Clock::time_point(Clock::duration(lastEnd.load()));
        return lastReceived.load();
    }

private:
    void run() {
        std::vector<uint8_t> buffer(kCopyBuffer);
        while (!stopping) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A stalled sender cannot hold the receiver past the stop.
            timeval timeout{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            int64_t received = 0;
            if (SSL_accept(ssl) == 1) {
                for (;;) {
                    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                    if (n > 0) {
                        received += n;
                        continue;
                    }
                    // A time-out shows as either, depending on the BIO.
                    const int error = SSL_get_error(ssl, n);
                    const bool idle = error == SSL_ERROR_WANT_READ ||
                                      (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
                    if (idle && !stopping) continue;
                    break;
                }
            }
            lastEnd = Clock::now().time_since_epoch().count();
            SSL_free(ssl);
            ::close(fd);
            lastReceived = received;
            ++ended;
        }
    }

    SSL_CTX* ctx = nullptr;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> ended{0};
    std::atomic<int64_t> lastReceived{0};
    std::atomic<Clock::rep> lastEnd{0};
    std::thread worker;
};

// What the runs share: the file, the receiver and the PKI server.
struct World {
    sd::TempDir dir;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
    std::string file;
    Receiver receiver;
    int connections = 0;  // made to the receiver so far
    SSL_CTX* client = nullptr;

    // The content file, of bytes (a whole number of MiB).
    bool writeContent(uint64_t bytes) {
        file = dir.file("content.bin");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        // Filled, not sparse: the page cache holds what both sides read.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
        bool written = true;
        for (uint64_t done = 0; done < bytes && written; done += block.size())
            written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        ::close(fd);
        return written;
    }

    bool start(uint64_t bytes) {
        ::chmod(dir.path.c_str(), 0711);
        if (!writeContent(bytes)) return false;
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
        service = std::make_unique<sd::ServiceDouble>(dir, *certificate, R"({"/pki": {"pki": {}}})");
        client = SSL_CTX_new(TLS_client_method());
        if (!client || SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(client, kCipher) != 1)
            return false;
        return receiver.start(certificate->cert, certificate->key);
    }
    ~World() { SSL_CTX_free(client); }

    // Seconds for the OpenSSL loop to send the file to the receiver: read(2)
    // and SSL_write in 128 KiB pieces, then close_notify. Sealed, each piece
    // goes out as the data channel's encrypted block: AES-256-GCM with a
    // context of its own, header and ciphertext in one SSL_write.
    double referenceCopy(uint64_t bytes, bool sealed) {
        std::vector<uint8_t> buffer(kCopyBuffer);
        std::vector<uint8_t> block(kBlockHeaderSize + kCopyBuffer);
        const uint8_t key[32] = {1};
        const uint8_t iv[12] = {2};
        const auto begun = Clock::now();
        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(receiver.port));
        uint64_t sent = 0;
        if (in >= 0 && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            SSL* ssl = SSL_new(client);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                for (;;) {
                    const ssize_t n = ::read(in, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    const uint8_t* out = buffer.data();
                    int outLength = static_cast<int>(n);
                    if (sealed) {
                        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
                        int length = 0;
                        int tail = 0;
                        uint8_t tag[kBlockTagSize];
                        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
                        EVP_EncryptUpdate(ctx, block.data() + kBlockHeaderSize, &length, buffer.data(),
                                          static_cast<int>(n));
                        EVP_EncryptFinal_ex(ctx, block.data() + kBlockHeaderSize + length, &tail);
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kBlockTagSize, tag);
                        EVP_CIPHER_CTX_free(ctx);
                        writeBlockHeader(block.data(), static_cast<uint64_t>(length + tail), tag);
                        out = block.data();
                        outLength = static_cast<int>(kBlockHeaderSize) + length + tail;
                    }
                    if (SSL_write(ssl, out, outLength) != outLength) break;
                    sent += static_cast<uint64_t>(n);
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
        if (in >= 0) ::close(in);
        Clock::time_point delivered;
        if (receiver.receivedBy(++connections, std::chrono::seconds(60), &delivered) < static_cast<int64_t>(bytes))
            return -1;
        return sent == bytes ? std::chrono::duration<double>(delivered - begun).count() : -1;
    }

    // Seconds for the data channel to deliver the file to the receiver; -1
    // when the receiver got less than the content or the transfer did not
    // end.
    double dataChannel(User& alice, int32_t security, uint64_t bytes) {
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
        const SessionParams params("127.0.0.1", 4000, "127.0.0.1", receiver.port, DeviceID(kDevice), "Bench device", 30000,
                                   60000);
        DataRequest request;
        request.sessionParams = params;
        request.resource = "/content.bin";
        request.size = static_cast<int64_t>(bytes);
        request.token = kToken;
        request.security = security;
        const auto begun = Clock::now();
        pool.request(nullptr, request, true);
        const bool ended = sd::waitUntil([&] { return pool.size() == 0; }, std::chrono::seconds(600));
        pool.shutdown();
        Clock::time_point delivered;
        const int64_t received = receiver.receivedBy(++connections, std::chrono::seconds(60), &delivered);
        return ended && received >= static_cast<int64_t>(bytes)
                   ? std::chrono::duration<double>(delivered - begun).count()
                   : -1;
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
    const std::vector<uint64_t> sizes = contentSizes();
    if (sizes.empty()) {
        std::fprintf(stderr, "VESSOLIN_BENCH_DATA_MIB names no size\n");
        return 1;
    }
    World world;
    if (!world.start(sizes.front())) {
        std::fprintf(stderr, "the receiver or the service double did not start\n");
        return 1;
    }
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    PKIHandler::initialize();
    if (world.dataChannel(alice, 1, sizes.front()) < 0) {
        std::fprintf(stderr, "the registering encrypted transfer did not deliver the file\n");
        return 1;
    }
    struct Row {
        uint64_t bytes;
        int rounds;
        double loop, plain, sealedLoop, encrypted, gcm;
    };
    std::vector<Row> rows;
    for (const uint64_t bytes : sizes) {
        if (!world.writeContent(bytes)) {
            std::fprintf(stderr, "the %llu MiB content file was not written\n",
                         static_cast<unsigned long long>(bytes >> 20));
            return 1;
        }
        std::vector<double> loop, plain, sealedLoop, encrypted, gcm;
        const int count = rounds(bytes);
        for (int round = 0; round < count; ++round) {
            // Each round starts one side further on, so that no side always
            // follows the same one. The key pair that an encrypted transfer
            // used is made again once it ends: every side waits for that,
            // so that none shares the cores with a key generation.
            double seconds[4];
            for (int step = 0; step < 4; ++step) {
                if (!PKIHandler::awaitRequestKeys(std::chrono::seconds(60))) {
                    std::fprintf(stderr, "round %d: no key pair made ahead within 60 s\n", round + 1);
                    return 1;
                }
                const int side = (round + step) % 4;
                seconds[side] = side == 0   ? world.referenceCopy(bytes, false)
                                : side == 1 ? world.dataChannel(alice, 0, bytes)
                                : side == 2 ? world.referenceCopy(bytes, true)
                                            : world.dataChannel(alice, 1, bytes);
            }
            // A failed transfer has no figure: a broken round says so rather
            // than count.
            const char* const sides[] = {"TLS loop", "plain", "sealing TLS loop", "encrypted"};
            for (int i = 0; i < 4; ++i) {
                if (seconds[i] < 0) {
                    std::fprintf(stderr, "round %d: the %s transfer did not deliver the file\n", round + 1, sides[i]);
                    return 1;
                }
            }
            loop.push_back(mibPerSecond(bytes, seconds[0]));
            plain.push_back(mibPerSecond(bytes, seconds[1]));
            sealedLoop.push_back(mibPerSecond(bytes, seconds[2]));
            encrypted.push_back(mibPerSecond(bytes, seconds[3]));
            gcm.push_back(mibPerSecond(bytes, bareGcm(bytes)));
            std::printf("%llu MiB round %d: plain %.0f MiB/s | TLS loop %.0f | ratio %.2f; encrypted %.0f MiB/s | "
                        "sealing TLS loop %.0f | ratio %.2f\n",
                        static_cast<unsigned long long>(bytes >> 20), round + 1, plain.back(), loop.back(),
                        plain.back() / loop.back(), encrypted.back(), sealedLoop.back(),
                        encrypted.back() / sealedLoop.back());
            std::fflush(stdout);
        }
        rows.push_back({bytes, count, bench_support::median(loop), bench_support::median(plain),
                        bench_support::median(sealedLoop), bench_support::median(encrypted),
                        bench_support::median(gcm)});
    }
    PKIHandler::shutdown();
    std::printf("data channel over loopback TLS 1.3 (%s), medians:\n", kCipher);
    for (const Row& row : rows) {
        const unsigned long long mib = row.bytes >> 20;
        std::printf("%llu MiB: median of %d rounds\n", mib, row.rounds);
        std::printf("%llu MiB plain %.0f MiB/s | TLS loop, 128 KiB buffers %.0f MiB/s | ratio %.2f (aim >= 0.95)\n",
                    mib, row.plain, row.loop, row.loop > 0 ? row.plain / row.loop : 0.0);
        std::printf("%llu MiB encrypted %.0f MiB/s | sealing TLS loop %.0f MiB/s | ratio %.2f (aim >= 0.95); "
                    "%.2f of plain\n",
                    mib, row.encrypted, row.sealedLoop, row.sealedLoop > 0 ? row.encrypted / row.sealedLoop : 0.0,
                    row.plain > 0 ? row.encrypted / row.plain : 0.0);
        std::printf("%llu MiB bare AES-256-GCM over the same blocks %.0f MiB/s (for information)\n", mib, row.gcm);
    }
    return 0;
}
