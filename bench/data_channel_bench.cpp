// Downloads and uploads through the data channel (socket pool, data socket,
// spooler, resource stream) over loopback TLS 1.3, each beside a tuned
// OpenSSL loop written here that does the same work plainly on one thread.
// Downloads, plain and encrypted (key from the service double's PKI server):
// the loop reads the file with read(2) in 128 KiB pieces and SSL_writes each;
// for the encrypted row each piece is first sealed with AES-256-GCM into the
// block the data channel sends (one context per block, as the channel does).
// Plain uploads: the loop SSL_reads the content in 128 KiB pieces into a
// new file beside the target, flushes it to disk and renames it over the
// target, as the channel does with an upload.
// Every side talks to the same peer (a thread here, TLS 1.3 with
// TLS_AES_256_GCM_SHA384 only, so every side runs the same cipher; the
// peer's sockets and the loops' send each write at once; the loops check
// the peer's certificate and address, as the data channel must): it reads
// a download to its end; for an upload it reads the first line, answers
// with one, sends the content and reads to the end. The six sides alternate
// within each round, each round starting one side further on; every round
// is printed, and each figure is the median of the rounds
// (VESSOLIN_BENCH_DATA_ROUNDS; by default 5, and at sizes below 1 GiB as
// many as move 1 GiB, at most 15, since a short transfer is the noisier).
// Every side is timed from its start to the moment the peer has read the
// end of the connection (and, for a download, the whole content): what lies
// in the socket buffers when a side is done counts for it, and the data
// channel's teardown after the delivery counts for neither. The CPU beside
// each time is the process's (user and system, every thread, the peer's
// included) over the same span.
// As in the agent, the key pairs are made ahead from start-up; the device's
// one-time registration runs in an untimed first encrypted transfer, and
// each side begins once the next pair is ready, as it is for transfers that
// do not follow each other within a key generation.
// Aims: at 64 KiB and 1 MiB >= 0.8x the loop, at 8 MiB and above >= 0.95x;
// CPU <= 1.1x the loop's. The bare AES-256-GCM rate over the same blocks is
// printed for information.
// Sizes, comma-separated, each in KiB with K or in MiB with M (a bare number
// is MiB): VESSOLIN_BENCH_DATA_SIZES (default 64K,1M,8M,64M,1024M).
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
#include <sys/resource.h>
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
    const char* given = std::getenv("VESSOLIN_BENCH_DATA_SIZES");
    const std::string list = given && *given ? given : "64K,1M,8M,64M,1024M";
    std::vector<uint64_t> sizes;
    for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        const long long count = std::atoll(item.c_str());
        const bool kib = !item.empty() && (item.back() == 'K' || item.back() == 'k');
        if (count > 0 && count < (1LL << 30)) sizes.push_back(static_cast<uint64_t>(count) << (kib ? 10 : 20));
        at = comma + 1;
    }
    return sizes;
}

// A size as it is written in the rows: "64 KiB", "8 MiB".
std::string sizeName(uint64_t bytes) {
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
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

// CPU seconds the process has used so far, user and system, every thread.
double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one side took: wall seconds (-1 when it did not deliver) and the
// process's CPU seconds over the same span.
struct Taken {
    double seconds = -1;
    double cpu = 0;
};

// The content a peer sends for an upload: 128 KiB of a pattern, repeated.
const std::vector<uint8_t>& uploadPiece() {
    static const std::vector<uint8_t> piece = [] {
        std::vector<uint8_t> bytes(kCopyBuffer);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        return bytes;
    }();
    return piece;
}

// A tuned sender's socket: each write leaves at once, without waiting for
// the acknowledgement of the one before (the peer's, and the loops').
void sendAtOnce(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The TLS 1.3 peer every side talks to: one connection at a time. It reads
// a download in 128 KiB pieces and drops them; for an upload (announced with
// expectUpload before the connection) it first reads the first line,
// answers with "{}" and sends the content, then reads what follows to the
// end. An idle connection (a sender still getting its key) is kept. Owns
// its thread and joins it.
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

    // The next connection is an upload of bytes.
    void expectUpload(uint64_t bytes) { uploadBytes = static_cast<int64_t>(bytes); }

    // Bytes the last connection delivered (for an upload, the bytes sent),
    // once count connections have ended (-1 when that does not happen
    // within the limit); endedAt, when given, gets the moment the receiver
    // had read its end.
    int64_t receivedBy(int count, std::chrono::seconds limit, Clock::time_point* endedAt = nullptr) const {
        if (!sd::waitUntil([&] { return ended.load() >= count; }, limit)) return -1;
        if (endedAt) *endedAt = Clock::time_point(Clock::duration(lastEnd.load()));
        return lastReceived.load();
    }

private:
    // SSL_read, past idle time-outs until the stop; <= 0 at the end.
    int readSome(SSL* ssl, uint8_t* buffer, size_t size) const {
        for (;;) {
            const int n = SSL_read(ssl, buffer, static_cast<int>(size));
            if (n > 0) return n;
            // A time-out shows as either, depending on the BIO.
            const int error = SSL_get_error(ssl, n);
            const bool idle = error == SSL_ERROR_WANT_READ ||
                              (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
            if (!idle || stopping) return n;
        }
    }

    // Reads the first line, answers with one and sends bytes of content;
    // the bytes sent.
    int64_t sendUpload(SSL* ssl, int64_t bytes, std::vector<uint8_t>& buffer) const {
        // The side sends its line and waits for the answer: the line is all
        // there is to read (a bounded one).
        size_t line = 0;
        bool whole = false;
        while (!whole && line < buffer.size()) {
            const int n = readSome(ssl, buffer.data() + line, buffer.size() - line);
            if (n <= 0) return 0;
            whole = std::find(buffer.begin() + static_cast<long>(line), buffer.begin() + static_cast<long>(line) + n,
                              '\n') != buffer.begin() + static_cast<long>(line) + n;
            line += static_cast<size_t>(n);
        }
        if (!whole || SSL_write(ssl, "{}\n", 3) != 3) return 0;
        const std::vector<uint8_t>& piece = uploadPiece();
        int64_t sent = 0;
        while (sent < bytes) {
            const int n = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(piece.size()), bytes - sent));
            if (SSL_write(ssl, piece.data(), n) != n) break;
            sent += n;
        }
        return sent;
    }

    void run() {
        std::vector<uint8_t> buffer(kCopyBuffer);
        while (!stopping) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int64_t upload = uploadBytes.exchange(0);
            // A stalled sender cannot hold the receiver past the stop.
            timeval timeout{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            sendAtOnce(fd);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            int64_t received = 0;
            if (SSL_accept(ssl) == 1) {
                const int64_t sent = upload > 0 ? sendUpload(ssl, upload, buffer) : 0;
                for (int n; (n = readSome(ssl, buffer.data(), buffer.size())) > 0;) received += n;
                if (upload > 0) received = sent;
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
    std::atomic<int64_t> uploadBytes{0};
    std::thread worker;
};

// What the runs share: the file, the upload folder, the receiver and the
// PKI server.
struct World {
    sd::TempDir dir;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
    std::string file;
    // The account's folder that uploads replace a file in.
    std::string uploads;
    Receiver receiver;
    int connections = 0;  // made to the receiver so far
    SSL_CTX* client = nullptr;

    // The content file, of bytes.
    bool writeContent(uint64_t bytes) {
        file = dir.file("content.bin");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        // Filled, not sparse: the page cache holds what both sides read.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
        bool written = true;
        for (uint64_t done = 0; done < bytes && written;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
            written = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
            done += n;
        }
        ::close(fd);
        return written;
    }

    bool start(uint64_t bytes, const User& alice) {
        ::chmod(dir.path.c_str(), 0711);
        if (!writeContent(bytes)) return false;
        uploads = dir.file("uploads");
        if (::mkdir(uploads.c_str(), 0755) != 0 || ::chown(uploads.c_str(), alice.getUid(), alice.getGid()) != 0)
            return false;
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
        service = std::make_unique<sd::ServiceDouble>(dir, *certificate, R"({"/pki": {"pki": {}}})");
        client = SSL_CTX_new(TLS_client_method());
        // The loops check the peer as the data channel does: its chain
        // against the trusted certificate and its address.
        if (!client || SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(client, kCipher) != 1 ||
            SSL_CTX_load_verify_locations(client, certificate->cert.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        return receiver.start(certificate->cert, certificate->key);
    }
    ~World() { SSL_CTX_free(client); }

    // A TLS connection to the receiver, null when none could be made; the
    // socket closes with it.
    SSL* connectToReceiver() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(receiver.port));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        sendAtOnce(fd);
        SSL* ssl = SSL_new(client);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) return ssl;
        closeConnection(ssl);
        return nullptr;
    }
    static void closeConnection(SSL* ssl) {
        const int fd = SSL_get_fd(ssl);
        SSL_free(ssl);
        ::close(fd);
    }

    // The time from begun and the process's CPU from cpu to the receiver's
    // end of the connection, when it delivered at least bytes.
    Taken delivered(Clock::time_point begun, double cpu, uint64_t bytes, bool done) {
        Clock::time_point end;
        const int64_t received = receiver.receivedBy(++connections, std::chrono::seconds(600), &end);
        Taken taken;
        taken.cpu = processCpu() - cpu;
        if (done && received >= static_cast<int64_t>(bytes))
            taken.seconds = std::chrono::duration<double>(end - begun).count();
        return taken;
    }

    // The OpenSSL loop sending the file to the receiver: read(2) and
    // SSL_write in 128 KiB pieces, then close_notify. Sealed, each piece
    // goes out as the data channel's encrypted block: AES-256-GCM with a
    // context of its own, header and ciphertext in one SSL_write.
    Taken referenceCopy(uint64_t bytes, bool sealed) {
        std::vector<uint8_t> buffer(kCopyBuffer);
        std::vector<uint8_t> block(kBlockHeaderSize + kCopyBuffer);
        const uint8_t key[32] = {1};
        const uint8_t iv[12] = {2};
        const auto begun = Clock::now();
        const double cpu = processCpu();
        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t sent = 0;
        if (SSL* ssl = in >= 0 ? connectToReceiver() : nullptr) {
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
            closeConnection(ssl);
        }
        if (in >= 0) ::close(in);
        return delivered(begun, cpu, bytes, sent == bytes);
    }

    // The OpenSSL loop taking an upload from the receiver: its line sent and
    // the answer read, the content SSL_read in 128 KiB pieces into a new
    // file beside the target, flushed to disk and renamed over the target;
    // then close_notify.
    Taken referenceUpload(uint64_t bytes) {
        std::vector<uint8_t> buffer(kCopyBuffer);
        const std::string target = uploads + "/loop.bin", part = uploads + "/loop.bin.part";
        receiver.expectUpload(bytes);
        const auto begun = Clock::now();
        const double cpu = processCpu();
        uint64_t stored = 0;
        bool whole = false;
        if (SSL* ssl = connectToReceiver()) {
            const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // The answer line comes first, then the content.
            size_t skip = 3;
            if (out >= 0 && SSL_write(ssl, "{}\n", 3) == 3) {
                while (stored < bytes) {
                    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                    if (n <= 0) break;
                    const size_t skipped = std::min<size_t>(skip, static_cast<size_t>(n));
                    skip -= skipped;
                    const size_t length = static_cast<size_t>(n) - skipped;
                    if (::write(out, buffer.data() + skipped, length) != static_cast<ssize_t>(length)) break;
                    stored += length;
                }
            }
            whole = out >= 0 && stored == bytes && ::fsync(out) == 0;
            if (out >= 0) ::close(out);
            whole = whole && ::rename(part.c_str(), target.c_str()) == 0;
            SSL_shutdown(ssl);
            closeConnection(ssl);
        }
        return delivered(begun, cpu, bytes, whole);
    }

    // The data channel delivering the file to the receiver (download) or
    // taking bytes from it into a file of the account's folder (a plain
    // upload); its time is -1 when the receiver got less than the content,
    // the upload's file is short, or the transfer did not end.
    Taken dataChannel(User& alice, int32_t security, uint64_t bytes, bool download) {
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
        request.resource = download ? "/content.bin" : "/uploads/channel.bin";
        request.size = static_cast<int64_t>(bytes);
        request.token = kToken;
        request.security = security;
        if (!download) receiver.expectUpload(bytes);
        const auto begun = Clock::now();
        const double cpu = processCpu();
        pool.request(nullptr, request, download);
        const bool ended = sd::waitUntil([&] { return pool.size() == 0; }, std::chrono::seconds(600));
        pool.shutdown();
        struct stat stored {};
        const bool whole = download || (::stat((uploads + "/channel.bin").c_str(), &stored) == 0 &&
                                        static_cast<uint64_t>(stored.st_size) == bytes);
        return delivered(begun, cpu, bytes, ended && whole);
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
        std::fprintf(stderr, "VESSOLIN_BENCH_DATA_SIZES names no size\n");
        return 1;
    }
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    World world;
    if (!world.start(sizes.front(), alice)) {
        std::fprintf(stderr, "the receiver or the service double did not start\n");
        return 1;
    }
    PKIHandler::initialize();
    if (world.dataChannel(alice, 1, sizes.front(), true).seconds < 0) {
        std::fprintf(stderr, "the registering encrypted transfer did not deliver the file\n");
        return 1;
    }
    // The sides of a round, in the order of the figures; each pair is the
    // loop and the data channel doing the same work.
    enum Side { kLoop, kPlain, kSealingLoop, kEncrypted, kUploadLoop, kUpload, kSides };
    const char* const names[kSides] = {"TLS loop", "plain", "sealing TLS loop", "encrypted", "upload TLS loop",
                                       "plain upload"};
    struct Row {
        uint64_t bytes;
        int rounds;
        double rate[kSides];
        double cpu[kSides];  // CPU seconds of one transfer
        double gcm;
    };
    std::vector<Row> rows;
    for (const uint64_t bytes : sizes) {
        const std::string size = sizeName(bytes);
        if (!world.writeContent(bytes)) {
            std::fprintf(stderr, "the %s content file was not written\n", size.c_str());
            return 1;
        }
        std::vector<double> rate[kSides], cpu[kSides], gcm;
        const int count = rounds(bytes);
        for (int round = 0; round < count; ++round) {
            // Each round starts one side further on, so that no side always
            // follows the same one. The key pair that an encrypted transfer
            // used is made again once it ends: every side waits for that,
            // so that none shares the cores with a key generation.
            Taken taken[kSides];
            for (int step = 0; step < kSides; ++step) {
                if (!PKIHandler::awaitRequestKeys(std::chrono::seconds(60))) {
                    std::fprintf(stderr, "round %d: no key pair made ahead within 60 s\n", round + 1);
                    return 1;
                }
                const int side = (round + step) % kSides;
                switch (side) {
                    case kLoop: taken[side] = world.referenceCopy(bytes, false); break;
                    case kPlain: taken[side] = world.dataChannel(alice, 0, bytes, true); break;
                    case kSealingLoop: taken[side] = world.referenceCopy(bytes, true); break;
                    case kEncrypted: taken[side] = world.dataChannel(alice, 1, bytes, true); break;
                    case kUploadLoop: taken[side] = world.referenceUpload(bytes); break;
                    default: taken[side] = world.dataChannel(alice, 0, bytes, false); break;
                }
            }
            // A failed transfer has no figure: a broken round says so rather
            // than count.
            for (int i = 0; i < kSides; ++i) {
                if (taken[i].seconds < 0) {
                    std::fprintf(stderr, "round %d: the %s transfer did not deliver the file\n", round + 1, names[i]);
                    return 1;
                }
                rate[i].push_back(mibPerSecond(bytes, taken[i].seconds));
                cpu[i].push_back(taken[i].cpu);
            }
            gcm.push_back(mibPerSecond(bytes, bareGcm(bytes)));
            std::printf("%s round %d:", size.c_str(), round + 1);
            for (int i = kLoop; i < kSides; i += 2)
                std::printf("%s %s %.0f MiB/s, CPU %.1f ms | %s %.0f MiB/s, CPU %.1f ms | ratio %.2f, CPU %.2f",
                            i ? ";" : "", names[i + 1], rate[i + 1].back(), cpu[i + 1].back() * 1e3, names[i],
                            rate[i].back(), cpu[i].back() * 1e3, rate[i + 1].back() / rate[i].back(),
                            cpu[i].back() > 0 ? cpu[i + 1].back() / cpu[i].back() : 0.0);
            std::printf("\n");
            std::fflush(stdout);
        }
        Row row{bytes, count, {}, {}, bench_support::median(gcm)};
        for (int i = 0; i < kSides; ++i) {
            row.rate[i] = bench_support::median(rate[i]);
            row.cpu[i] = bench_support::median(cpu[i]);
        }
        rows.push_back(row);
    }
    PKIHandler::shutdown();
    std::printf("data channel over loopback TLS 1.3 (%s), medians:\n", kCipher);
    for (const Row& row : rows) {
        const std::string size = sizeName(row.bytes);
        const double aim = row.bytes >= (8u << 20) ? 0.95 : 0.8;
        std::printf("%s: median of %d rounds\n", size.c_str(), row.rounds);
        for (int i = kLoop; i < kSides; i += 2) {
            std::printf("%s %-12s %6.0f MiB/s, CPU %7.1f ms | %-16s %6.0f MiB/s, CPU %7.1f ms | ratio %.2f (aim >= %.2f), "
                        "CPU %.2f (aim <= 1.10)",
                        size.c_str(), names[i + 1], row.rate[i + 1], row.cpu[i + 1] * 1e3, names[i], row.rate[i],
                        row.cpu[i] * 1e3, row.rate[i] > 0 ? row.rate[i + 1] / row.rate[i] : 0.0, aim,
                        row.cpu[i] > 0 ? row.cpu[i + 1] / row.cpu[i] : 0.0);
            if (i == kSealingLoop)
                std::printf("; %.2f of plain", row.rate[kPlain] > 0 ? row.rate[kEncrypted] / row.rate[kPlain] : 0.0);
            std::printf("\n");
        }
        std::printf("%s bare AES-256-GCM over the same blocks %.0f MiB/s (for information)\n", size.c_str(), row.gcm);
    }
    return 0;
}
