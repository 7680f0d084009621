// The HTTPS connection's readers on what a peer sent: lines, compressed
// frames, response heads, text and binary bodies and raw reads in any order,
// each taking what an earlier read left buffered, and the streaming GET. An
// in-process TLS peer on loopback sends the input cut into records where the
// input's seed says, then ends with or without a close notification.
//
// Checked against the bytes sent: a line or a frame is exactly the next one
// in them, no read loses, repeats or reorders a byte whatever the cuts, every
// failure is the one the bytes call for, and the streaming GET gives the same
// body and verdict for the input whole and cut.
//
// Input: flags, cut seed, op count k, k op bytes, then the peer's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FuzzSupport.h"
#include "common/ChunkedBody.h"
#include "common/CompressedFrame.h"
#include "common/Exceptions.h"
#include "common/HTTPResponseHead.h"
#include "common/HTTPSocket.h"
#include "common/TrustStore.h"
#include "common/URL.h"
#include "common/ZLog.h"

using namespace tov_shared;

namespace {

// The TLS library's blocks are kept, by size, for its next block of the same
// size instead of cycling through the sanitizer's quarantine, where each came
// back as cold, freshly faulted memory: the handshakes' thousands of small
// blocks and the record buffer the client's stream frees after every record
// cost more than the reads they fed. A kept block is poisoned, so a use
// after its free still fails; one leaked by its user is still a leak, as the
// blocks stay the sanitizer's. The code under test allocates as before.
namespace tls_blocks {

// Bounds on what is kept; a block beyond them is allocated and freed as any
// other.
const std::size_t kKeptPerSize = 32;
const std::size_t kKeptBytes = 64u << 20;

std::mutex mtx;
// Made on first use and never freed: the library frees blocks up to the
// process's end, after static destructors ran.
std::unordered_map<std::size_t, std::vector<void*>>* kept = nullptr;
std::size_t keptBytes = 0;
std::size_t keptCount = 0;

void* take(std::size_t size, const char*, int) {
    if (size > 0) {
        std::lock_guard<std::mutex> lock(mtx);
        if (kept) {
            const auto found = kept->find(size);
            if (found != kept->end() && !found->second.empty()) {
                void* block = found->second.back();
                found->second.pop_back();
                keptBytes -= size;
                --keptCount;
                ASAN_UNPOISON_MEMORY_REGION(block, size);
                return block;
            }
        }
    }
    return std::malloc(size);
}

void* resize(void* block, std::size_t size, const char* file, int line) {
    if (!block) return take(size, file, line);
    return std::realloc(block, size);
}

void give(void* block, const char*, int) {
    if (!block) return;
    const std::size_t size = __sanitizer_get_allocated_size(block);
    if (size > 0) {
        std::lock_guard<std::mutex> lock(mtx);
        if (!kept) kept = new std::unordered_map<std::size_t, std::vector<void*>>();
        std::vector<void*>& same = (*kept)[size];
        if (same.size() < kKeptPerSize && keptBytes + size <= kKeptBytes) {
            same.push_back(block);
            keptBytes += size;
            ++keptCount;
            // Cleared: a stale pointer in a kept block must not make a
            // leaked block look reachable to the leak check.
            std::memset(block, 0, size);
            ASAN_POISON_MEMORY_REGION(block, size);
            return;
        }
    }
    std::free(block);
}

std::size_t count() {
    std::lock_guard<std::mutex> lock(mtx);
    return keptCount;
}

// Frees kept blocks down to level. An input that leaves as many kept as it
// found takes as many blocks from the sanitizer as it gives back, as it
// would without them; the fuzzer checks for a leak after every input that
// takes more.
void trimTo(std::size_t level) {
    std::lock_guard<std::mutex> lock(mtx);
    if (!kept) return;
    for (auto& entry : *kept) {
        while (keptCount > level && !entry.second.empty()) {
            void* block = entry.second.back();
            entry.second.pop_back();
            keptBytes -= entry.first;
            --keptCount;
            ASAN_UNPOISON_MEMORY_REGION(block, entry.first);
            std::free(block);
        }
        if (keptCount <= level) return;
    }
}

// Before the first allocation of the TLS library, which static
// initialisers of the I/O library already make.
__attribute__((constructor(101))) void install() {
    if (!CRYPTO_set_mem_functions(take, resize, give)) std::abort();
}

}  // namespace tls_blocks

struct Script {
    std::vector<std::string> records;
    bool closeNotify = true;
    bool readRequest = false;
};

// Acknowledges at once what the client sent. After the handshake the client
// writes its request behind its Finished message; with Nagle's algorithm on
// the client's side that second small segment waits for the acknowledgement
// of the first, which a delayed ACK holds back about 40 ms.
void acknowledgeNow(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

// One connection: the request's head when one is expected, the records, the
// end; then what the client still sends is read until it closes, so the
// client never meets a reset instead of the bytes.
void serveOnce(SSL_CTX* context, int listener, const Script& script) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        bool ok = true;
        if (script.readRequest) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                acknowledgeNow(fd);
                const int n = SSL_read(ssl, buffer, sizeof(buffer));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
        }
        for (std::size_t i = 0; ok && i < script.records.size(); ++i) {
            const std::string& record = script.records[i];
            ok = SSL_write(ssl, record.data(), static_cast<int>(record.size())) > 0;
        }
        if (ok && script.closeNotify) SSL_shutdown(ssl);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int round = 0; round < 100000; ++round) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || ::read(fd, sink, sizeof(sink)) <= 0) break;
    }
    SSL_free(ssl);
    ::close(fd);
}

// The peer's side: a self-signed Ed25519 certificate (the client is set to
// accept any; of the key types the client takes, the cheapest to sign and
// check in every handshake), one loopback listener and one serving thread
// for the process, which takes one script per input; a thread made per input
// cost more than the reads it served.
struct Peer {
    SSL_CTX* context = nullptr;
    int listener = -1;
    int port = 0;
    std::mutex mtx;
    std::condition_variable changed;
    const Script* pending = nullptr;  // handed to the thread, null once served
    bool stopping = false;
    std::thread server;

    Peer() {
        ::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        X509* cert = X509_new();
        if (!key || !cert) std::abort();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        // Ed25519 signs without a separate digest.
        if (!X509_sign(cert, key, nullptr)) std::abort();
        context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate(context, cert) != 1 ||
            SSL_CTX_use_PrivateKey(context, key) != 1)
            std::abort();
        SSL_CTX_set_num_tickets(context, 0);
        X509_free(cert);
        EVP_PKEY_free(key);

        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        server = std::thread([this] { serve(); });
    }

    ~Peer() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            stopping = true;
        }
        changed.notify_all();
        server.join();
        ::close(listener);
        SSL_CTX_free(context);
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            changed.wait(lock, [this] { return stopping || pending; });
            if (stopping) return;
            const Script* script = pending;
            lock.unlock();
            serveOnce(context, listener, *script);
            lock.lock();
            pending = nullptr;
            changed.notify_all();
        }
    }

    // Runs the client side against one served connection.
    template <class Client>
    void exchange(const Script& script, Client&& client) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            pending = &script;
        }
        changed.notify_all();
        client();
        std::unique_lock<std::mutex> lock(mtx);
        changed.wait(lock, [this] { return !pending; });
    }
};

Peer& peer() {
    static Peer one;
    return one;
}


// The bytes cut where the seed says (records of 1 to 17 bytes, at most 64
// cuts), or one record per byte, or whole.
std::vector<std::string> cut(const std::string& bytes, uint32_t seed, int shape) {
    std::vector<std::string> records;
    if (bytes.empty()) return records;
    if (shape == 0) return {bytes};
    if (shape == 1 && bytes.size() <= 512) {
        for (char c : bytes) records.emplace_back(1, c);
        return records;
    }
    std::size_t from = 0;
    for (int cuts = 0; cuts < 64 && from < bytes.size(); ++cuts) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 17, bytes.size() - from);
        records.push_back(bytes.substr(from, n));
        from += n;
    }
    if (from < bytes.size()) records.push_back(bytes.substr(from));
    return records;
}

URL peerURL() { return URL("https://127.0.0.1:" + std::to_string(peer().port) + "/x"); }

std::string endOfStreamText() {
    return boost::system::error_code(boost::asio::error::eof).message();
}

// What is left of the bytes sent, and where the next read must start.
struct Stream {
    std::string bytes;
    std::size_t at = 0;
    std::size_t left() const { return bytes.size() - at; }
    const char* next() const { return bytes.data() + at; }
};

// Runs a read, which must fail with io_exception exactly when expected is
// not null, with that text when expected is not empty.
template <class Read>
void expectFailure(Read&& read, const char* expected) {
    try {
        read();
    } catch (const io_exception& e) {
        FUZZ_CHECK(expected != nullptr);
        if (*expected) {
            if (std::string(e.what()) != expected)
                std::fprintf(stderr, "read failed with \"%s\", expected \"%s\"\n", e.what(), expected);
            FUZZ_CHECK(std::string(e.what()) == expected);
        }
        return;
    }
    if (expected) std::fprintf(stderr, "read did not fail, expected \"%s\"\n", expected);
    FUZZ_CHECK(expected == nullptr);
}

void readLine(HTTPSocket& socket, Stream& s) {
    std::string line = "stale";
    const int64_t n = socket.readLine(line);
    std::string expected;
    const void* nl = std::memchr(s.next(), '\n', s.left());
    if (nl) {
        expected.assign(s.next(), static_cast<const char*>(nl) - s.next());
        s.at += expected.size() + 1;
    } else {
        expected.assign(s.next(), s.left());
        s.at = s.bytes.size();
    }
    FUZZ_CHECK(line == expected);
    FUZZ_CHECK(n == static_cast<int64_t>(expected.size()));
}

void readFrame(HTTPSocket& socket, Stream& s) {
    std::string text = "stale";
    if (s.left() < CompressedFrame::headerSize) {
        FUZZ_CHECK(socket.readCompressed(text) == -1);
        FUZZ_CHECK(text.empty());
        return;
    }
    CompressedFrame::Header header{};
    std::string failure;
    try {
        header = CompressedFrame::decodeHeader(reinterpret_cast<const uint8_t*>(s.next()));
    } catch (const io_exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // The header stays unread: the same read fails again.
        expectFailure([&] { socket.readCompressed(text); }, failure.c_str());
        return;
    }
    s.at += CompressedFrame::headerSize;
    if (s.left() < header.compressedSize) {
        FUZZ_CHECK(socket.readCompressed(text) == -1);
        FUZZ_CHECK(text.empty());
        return;
    }
    std::string payload;
    try {
        payload = CompressedFrame::inflate(reinterpret_cast<const uint8_t*>(s.next()),
                                           header.compressedSize, header.plainSize);
    } catch (const io_exception& e) {
        failure = e.what();
    }
    s.at += header.compressedSize;
    if (!failure.empty()) {
        expectFailure([&] { socket.readCompressed(text); }, failure.c_str());
        return;
    }
    int64_t n = 0;
    expectFailure([&] { n = socket.readCompressed(text); }, nullptr);
    FUZZ_CHECK(n == static_cast<int64_t>(CompressedFrame::headerSize + header.compressedSize));
    FUZZ_CHECK(text == payload);
}

// The next n bytes as the socket's binary content.
void takeBinary(HTTPSocket& socket, Stream& s, int64_t n) {
    FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) <= s.left());
    if (n > 0) FUZZ_CHECK(std::memcmp(socket.getBinaryContent(), s.next(), static_cast<std::size_t>(n)) == 0);
    s.at += static_cast<std::size_t>(n);
}

void readAvailable(HTTPSocket& socket, Stream& s, uint64_t limit) {
    const int64_t n = socket.readAvailable(limit);
    FUZZ_CHECK(s.left() == 0 ? n == 0 : n >= 1 && static_cast<uint64_t>(n) <= limit);
    takeBinary(socket, s, n);
}

// An exact-length read: what was buffered plus expected more, as far as the
// stream goes.
void readBinary(HTTPSocket& socket, Stream& s, uint64_t expected) {
    const int64_t n = socket.readBinary(expected, false, 0);
    FUZZ_CHECK(static_cast<uint64_t>(n) >= std::min<uint64_t>(expected, s.left()));
    takeBinary(socket, s, n);
}

// A response head, then for withBody the text body to the end. False when
// the head failed: where its reading stopped depends on the cuts.
bool readResponse(HTTPSocket& socket, Stream& s, bool withBody) {
    HTTPResponseHead head;
    std::size_t consumed = 0;
    bool whole = false;
    std::string failure;
    try {
        whole = head.feed(s.next(), s.left(), consumed);
    } catch (const io_exception& e) {
        failure = e.what();
    }
    if (failure.empty() && !whole)
        failure = (head.statusLineDone() ? "HTTP header read failed: " : "HTTP status read failed: ") +
                  endOfStreamText();
    if (!failure.empty()) {
        expectFailure([&] { withBody ? socket.read() : socket.readHeaders(); }, failure.c_str());
        return false;
    }
    s.at += consumed;
    const std::string body(s.next(), s.left());
    if (withBody) s.at = s.bytes.size();
    const std::string refused =
        "HTTP response returned with status code: " + std::to_string(head.getStatus());
    int64_t n = -2;
    expectFailure([&] { n = withBody ? socket.read() : socket.readHeaders(); },
                  head.getStatus() == 200 ? nullptr : refused.c_str());
    FUZZ_CHECK(socket.getStatusCode() == static_cast<int32_t>(head.getStatus()));
    if (head.getStatus() == 200) FUZZ_CHECK(n == (withBody ? static_cast<int64_t>(body.size()) : 0));
    if (withBody) FUZZ_CHECK(socket.getContent() == body);
    return true;
}

void readSequence(const std::string& bytes, const std::string& ops, uint8_t flags, uint32_t seed) {
    Script script;
    script.records = cut(bytes, seed, (flags >> 2) & 3);
    script.closeNotify = flags & 1;
    peer().exchange(script, [&] {
        HTTPSocket socket(peerURL(), nullptr);
        FUZZ_CHECK(socket.connect());
        Stream s{bytes};
        bool ended = false;
        for (std::size_t i = 0; i < 48 && !ended && !ops.empty(); ++i) {
            const uint8_t op = static_cast<uint8_t>(ops[i % ops.size()]);
            const uint64_t amount = 1 + (op >> 3) * 37u;
            const bool atEnd = s.left() == 0;
            switch (op & 7) {
                case 0:
                case 1: readLine(socket, s); break;
                case 2:
                case 3: readFrame(socket, s); break;
                case 4: readAvailable(socket, s, amount); break;
                case 5: readBinary(socket, s, amount); break;
                case 6: ended = !readResponse(socket, s, false); break;
                case 7: ended = !readResponse(socket, s, true); break;
            }
            // A few reads past the end show the end stays the end.
            if (atEnd && i + 1 >= ops.size()) ended = true;
        }
        socket.close(flags & 2);
    });
}

struct Streamed {
    bool failed = false;
    std::string body;
    int64_t total = -1;
};

Streamed streamOnce(const std::vector<std::string>& records, uint8_t flags,
                    uint64_t limit, std::size_t refuseAfter) {
    Script script;
    script.records = records;
    script.closeNotify = flags & 1;
    script.readRequest = true;
    Streamed out;
    peer().exchange(script, [&] {
        HTTPSocket socket(peerURL(), nullptr);
        FUZZ_CHECK(socket.connect());
        auto sink = [&](const uint8_t* data, std::size_t size) {
            FUZZ_CHECK(size > 0);
            out.body.append(reinterpret_cast<const char*>(data), size);
            return out.body.size() <= refuseAfter;
        };
        try {
            out.total = socket.getStream({}, sink, limit, (flags & 2) ? 20000 : 0);
            FUZZ_CHECK(out.total == static_cast<int64_t>(out.body.size()));
        } catch (const io_exception&) {
            out.failed = true;
            // How much came before the failure depends on the cuts.
            out.body.clear();
        }
    });
    return out;
}

void stream(const std::string& bytes, const std::string& ops, uint8_t flags, uint32_t seed) {
    const uint8_t a = ops.size() > 0 ? static_cast<uint8_t>(ops[0]) : 0;
    const uint8_t b = ops.size() > 1 ? static_cast<uint8_t>(ops[1]) : 0;
    const uint64_t limit = (a & 1) ? 1 + (a >> 1) * 29u : UINT64_MAX;
    const std::size_t refuseAfter = (b & 1) ? 1 + (b >> 1) * 31u : SIZE_MAX;
    const Streamed whole = streamOnce(cut(bytes, seed, 0), flags, limit, refuseAfter);
    const Streamed pieces = streamOnce(cut(bytes, seed, 1 + ((flags >> 2) & 1)), flags, limit, refuseAfter);
    if (whole.failed != pieces.failed || whole.body != pieces.body)
        std::fprintf(stderr, "whole: failed %d, %zu bytes; cut: failed %d, %zu bytes\n", whole.failed,
                     whole.body.size(), pieces.failed, pieces.body.size());
    FUZZ_CHECK(whole.failed == pieces.failed);
    FUZZ_CHECK(whole.body == pieces.body);
}

void runOne(const uint8_t* data, size_t size) {
    if (size < 3) return;
    const uint8_t flags = data[0];
    const uint32_t seed = data[1] * 2654435761u + 1;
    const std::size_t k = std::min<std::size_t>(data[2] % 16, size - 3);
    const std::string ops(reinterpret_cast<const char*>(data + 3), k);
    const std::string bytes(reinterpret_cast<const char*>(data + 3 + k), size - 3 - k);
    if (flags & 0x80)
        stream(bytes, ops, flags, seed);
    else
        readSequence(bytes, ops, flags, seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZLog::setReportingLevel(LOG_FATAL + 1);
    HTTPSocket::setForcedAccept(true);
    // The first connect reads the system's certificates into the trust
    // store, seconds under the sanitizers: read here, outside the time
    // limit of whichever input comes first.
    SSL_CTX* warmContext = SSL_CTX_new(TLS_client_method());
    SSL* warm = warmContext ? SSL_new(warmContext) : nullptr;
    if (!warm) std::abort();
    TrustStore::install(warm, "127.0.0.1", 0);
    SSL_free(warm);
    SSL_CTX_free(warmContext);
    peer();
    // A few connections of both kinds stock the kept blocks of the TLS
    // library before the first input counts its allocations.
    static const uint8_t lines[] = {0x05, 7, 2, 0, 4, 'o', 'n', 'e', '\n', 't', 'w', 'o'};
    static const uint8_t streamed[] = {0x81, 7, 0, 'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0',
                                       ' ', 'O', 'K', '\r', '\n', '\r', '\n', 'b', 'o', 'd', 'y'};
    for (int round = 0; round < 4; ++round) {
        runOne(lines, sizeof(lines));
        runOne(streamed, sizeof(streamed));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::size_t level = tls_blocks::count();
    runOne(data, size);
    tls_blocks::trimTo(level);
    return 0;
}
