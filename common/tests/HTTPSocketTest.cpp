/*
 * Runs HTTPSocket against live TLS peers on the loopback interface and checks how connects, reads,
 * writes and closes end, including those cut off from a second thread. Most peers are a helper
 * process running tls_server.py in a chosen mode; where a test must see what arrived or control
 * when the handshake is answered, the peer runs on a thread of the test itself. Forced certificate
 * acceptance and the proxy settings are set through static calls, not on one socket, so a test
 * sets them before the connect they should affect. Operations that might hang run on a thread of
 * their own, and the test waits for them with a limit.
 */
#include "common/HTTPSocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HTTPSocketTestSupport.h"
#include "common/Exceptions.h"
#include "common/User.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;

// Adds to the base fixture the start of a helper peer with one of its certificates, and the URL
// that leads to it.
class HTTPSocketTest : public testing_support::TLSPeerTest {
protected:

    // The extra arguments go after the standard ones. A peer that fails to start is still
    // returned, with a port that is not positive, because the fatal gtest assertions cannot be
    // used in a function that returns a value.
    std::unique_ptr<PeerProcess> startPeer(const std::string& cert, const std::string& mode,
                                           std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {PeerProcess::script("tls_server.py"),
                                         "--cert", certs->path(cert, ".pem"),
                                         "--key", certs->path(cert, ".key"),
                                         "--mode", mode};
        for (auto& a : extra) args.push_back(a);
        auto peer = std::make_unique<PeerProcess>(args);
        EXPECT_GT(peer->port, 0) << "peer did not start";
        return peer;
    }

    // The host is kept as given, so one peer can be reached by address or by name and its
    // certificate is checked against either.
    static URL urlFor(const std::string& host, int port) {
        return URL("https://" + host + ":" + std::to_string(port) + "/");
    }

};


// A certificate, the host name used to reach its peer, and whether a connect must accept the pair
// without being forced.
struct CertificateCase {
    const char* cert;
    const char* host;
    bool trusted;
};

// gtest finds this by argument lookup and shows a failing case as leaf@localhost instead of raw
// bytes.
void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.cert << "@" << c.host; }

// Takes only the parameter interface, because the fixture already brings the gtest test base and
// TestWithParam would add a second one.
class HTTPSocketCertificateTest : public HTTPSocketTest,
                                  public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(HTTPSocketCertificateTest, VerifiesChainAndHostUnlessForced) {
    const CertificateCase& c = GetParam();
    auto peer = startPeer(c.cert, "hold");
    {
        // The inner block destroys this socket before the second one connects to the same peer.
        HTTPSocket socket(urlFor(c.host, peer->port), nullptr);
        EXPECT_EQ(socket.connect(), c.trusted);
        EXPECT_EQ(socket.isConnected(), c.trusted);
        // A refusal must be reported as a certificate failure, so that a caller can tell it from a
        // connection that failed for other reasons.
        EXPECT_EQ(socket.isCertificateFailed(), !c.trusted);
    }
    // Set only after the strict attempt. The same certificate must now connect and must not be
    // reported as failed, even where it was refused just before.
    HTTPSocket::setForcedAccept(true);
    HTTPSocket forced(urlFor(c.host, peer->port), nullptr);
    EXPECT_TRUE(forced.connect());
    EXPECT_FALSE(forced.isCertificateFailed());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HTTPSocketCertificateTest,
    ::testing::Values(CertificateCase{"leaf", "127.0.0.1", true},   // IP address entry
                      CertificateCase{"leaf", "localhost", true},   // DNS name entry, SNI
                      CertificateCase{"selfsigned", "127.0.0.1", false},
                      CertificateCase{"expired", "127.0.0.1", false},
                      CertificateCase{"wronghost", "127.0.0.1", false},
                      CertificateCase{"wronghost", "localhost", false}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) {
        // gtest needs unique names, and leaf and wronghost each occur with both hosts, which gives
        // for example leaf_ByName and leaf_ByAddress.
        return std::string(info.param.cert) +
               (std::string(info.param.host) == "localhost" ? "_ByName" : "_ByAddress");
    });

TEST_F(HTTPSocketTest, NegotiatesAtLeastTls12) {
    auto peer = startPeer("leaf", "version");
    HTTPSocket socket(urlFor("localhost", peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    std::string version;
    // In this mode the peer sends the protocol version as a line, so the check uses the server's
    // view of the handshake.
    ASSERT_GT(socket.readLine(version), 0);
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
}

TEST_F(HTTPSocketTest, RefusesServerLimitedToTls11) {
    // The certificate is the good one, so only the protocol limit can make this connect fail, and
    // it must do so by returning false, not by an exception.
    auto peer = startPeer("leaf", "hold", {"--max-tls", "1.1"});
    HTTPSocket socket(urlFor("localhost", peer->port), nullptr);
    EXPECT_FALSE(socket.connect());
    EXPECT_FALSE(socket.isConnected());
}

// A repeated connect on an open socket succeeds, but a closed object cannot be opened again; a new
// connection needs a new object.
TEST_F(HTTPSocketTest, ConnectTwiceAnswersTrueAndConnectAfterCloseFalse) {
    auto peer = startPeer("leaf", "hold");
    HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    EXPECT_TRUE(socket.connect());
    socket.close(false);
    EXPECT_FALSE(socket.isConnected());
    EXPECT_FALSE(socket.connect());
}

TEST_F(HTTPSocketTest, RefusedPortReturnsFalseWithoutException) {
    // A bound socket that does not listen reserves a port that refuses.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
    // descriptor stays open until after the connect, so no other process can take the port
    // meanwhile.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    HTTPSocket socket(urlFor("127.0.0.1", ntohs(addr.sin_port)), nullptr);
    EXPECT_FALSE(socket.connect());
    // A refused connection must not look like a certificate problem.
    EXPECT_FALSE(socket.isCertificateFailed());
    ::close(fd);
}

// Names under .invalid are reserved and never resolve. Unlike a refused port, which makes connect
// return false, a failed lookup throws.
TEST_F(HTTPSocketTest, UnresolvableHostThrowsSetupError) {
    HTTPSocket socket(URL("https://no-such-host.invalid/"), nullptr);
    try {
        socket.connect();
        FAIL() << "connect did not throw";
    } catch (const io_exception& e) {
        EXPECT_STREQ(e.what(), "Error setting up SSL socket");
    }
}

TEST_F(HTTPSocketTest, CloseFromSecondThreadUnblocksRead) {
    auto peer = startPeer("leaf", "hold");
    HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&]() {
        started = true;
        std::string text;
        try {
            return socket.readLine(text);
        } catch (const io_exception&) {
            // An exception is turned into a negative number, so the test accepts either way for
            // the read to end.
            return int64_t(-2);
        }
    });
    // Waits up to one second for the thread to run. The flag is set before the read begins, so the
    // pause that follows gives the thread time to block inside it.
    for (int i = 0; i < 100 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket.close(true);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // End of stream, an error result and the -2 for an exception all pass; only a line that was
    // read would fail.
    EXPECT_LE(reader.get(), 0);
    EXPECT_FALSE(socket.isConnected());
    std::string text;
    // A read after the close reports -1 and does not throw.
    EXPECT_EQ(socket.readLine(text), -1);
}

// A TLS server on a thread of the test, for one connection: sends greeting
// after the handshake, then keeps every byte it receives up to the client's
// close notification, or reads nothing at all when told to. Given answerWhen,
// it answers the client's first flight only once that holds (at most 10 s).
class RecordingPeer {
public:
    // Each step runs only if the earlier ones worked, and started tells the outcome, so a test
    // must check it before using the port. The socket already listens before the thread starts, so
    // a client can connect as soon as the constructor returns, even if accept has not run.
    RecordingPeer(const testing_support::TestCertificates& certs, std::string greeting, bool reads,
                  std::function<bool()> answerWhen = nullptr)
        : greeting(std::move(greeting)), reads(reads), answerWhen(std::move(answerWhen)) {
        ctx = SSL_CTX_new(TLS_server_method());
        started = ctx && SSL_CTX_use_certificate_chain_file(ctx, certs.path("leaf", ".pem").c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, certs.path("leaf", ".key").c_str(), SSL_FILETYPE_PEM) == 1;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        started = started && listener >= 0 &&
                  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        port = ntohs(address.sin_port);
        if (started) worker = std::thread([this] { run(); });
    }
    ~RecordingPeer() {
        // Set before the join so that the waiting loops in run end early. A blocked read does not
        // look at it and ends when the client closes or the receive timeout passes. The listener
        // and the context are released last because the thread uses both.
        stopping = true;
        if (worker.joinable()) worker.join();
        if (listener >= 0) ::close(listener);
        SSL_CTX_free(ctx);
    }
    // Waits up to limit for the connection to end; what it received, and
    // whether it ended by the client's close notification.
    bool ended(std::chrono::seconds limit) {
        // Once this returns true, the fields marked as read once ended can be read without a lock,
        // because the thread writes them before it sets done.
        return testing_support::waitUntil([&] { return done.load(); }, limit);
    }
    // Bytes the kernel holds for the peer that it has not read.
    int unread() {
        int queued = 0;
        // Gives 0 before the greeting is sent, after the connection ends and when the query fails,
        // so a positive value means that bytes are waiting.
        return connection.load() >= 0 && ::ioctl(connection.load(), FIONREAD, &queued) == 0 ? queued : 0;
    }
    std::vector<uint8_t> received;  // read once ended
    bool closeNotified = false;     // read once ended
    bool heldAnswer = false;        // answerWhen held before the answer; read once ended
    bool started = false;
    int port = 0;

private:
    void run() {
        pollfd waiting{listener, POLLIN, 0};
        // Waits up to 60 seconds for a client in steps of 100 ms, so that a stop request is
        // noticed within one step.
        for (int i = 0; i < 600 && !stopping && ::poll(&waiting, 1, 100) == 0; ++i) {
        }
        // With no descriptor the thread skips the whole exchange and goes straight to done.
        const int fd = stopping ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Limits each blocking receive, in the handshake and in the read loop, so a client
            // that falls silent cannot hold the thread for good.
            timeval timeout{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            if (answerWhen) {
                pollfd hello{fd, POLLIN, 0};
                // The descriptor becomes readable when the client's first flight is there.
                // SSL_accept, which would answer it, runs only after this wait. If the condition
                // does not hold in time the peer answers anyway, and heldAnswer stays false for
                // the test to see.
                heldAnswer = ::poll(&hello, 1, 10000) == 1 &&
                             testing_support::waitUntil(answerWhen, std::chrono::seconds(10),
                                                        std::chrono::milliseconds(1));
            }
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1 &&
                SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size())) == static_cast<int>(greeting.size())) {
                // Published only after the handshake and the greeting, so unread counts what the
                // client sends after that.
                connection = fd;
                // A peer that must not read stays here for up to 60 seconds with the connection
                // open, so the client's data piles up in the socket buffers.
                for (int i = 0; i < 600 && !reads && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::vector<uint8_t> buffer(65536);
                for (;;) {
                    // Without reading, n is 0 and the loop ends on its first pass with nothing
                    // received.
                    const int n = reads ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) : 0;
                    if (n <= 0) {
                        // SSL_ERROR_ZERO_RETURN means that the client sent its close notification.
                        // A timeout, a reset or a bare end of the TCP stream gives another code,
                        // so only an orderly close counts.
                        closeNotified = reads && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                        if (closeNotified) SSL_shutdown(ssl);
                        break;
                    }
                    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
                }
                // Withdrawn before the descriptor is closed, because its number could be reused by
                // another file.
                connection = -1;
            }
            SSL_free(ssl);
            ::close(fd);
        }
        // Must be the last step, since the test reads the results as soon as it sees this.
        done = true;
    }

    const std::string greeting;
    const bool reads;
    const std::function<bool()> answerWhen;
    SSL_CTX* ctx = nullptr;
    int listener = -1;
    // Atomic because the test thread asks for the unread bytes while run sets and clears it.
    std::atomic<int> connection{-1};
    std::atomic<bool> stopping{false};
    std::atomic<bool> done{false};
    std::thread worker;
};

// The connect's wait work runs once, inside the connect, while the peer has
// the client's first flight and has not answered it: a peer that answers only
// after the work ran still completes the handshake. A connect that ends
// before any handshake runs none of it.
TEST_F(HTTPSocketTest, ConnectRunsItsWaitWorkWhileThePeerHoldsItsAnswer) {
    std::atomic<int> runs{0};
    const auto work = [&runs] { ++runs; };
    {
        // If connect ran the work only after the handshake, the peer would wait its full ten
        // seconds and then answer. The connect could still succeed, so heldAnswer is what proves
        // the order.
        RecordingPeer peer(*certs, "hello\n", true, [&runs] { return runs.load() > 0; });
        ASSERT_TRUE(peer.started);
        HTTPSocket socket(urlFor("127.0.0.1", peer.port), nullptr);
        ASSERT_TRUE(socket.connect(work));
        EXPECT_EQ(runs.load(), 1);
        std::string line;
        EXPECT_GT(socket.readLine(line), 0);
        EXPECT_EQ(line, "hello");
        socket.close(false);
        // heldAnswer belongs to the peer's thread until this returns.
        ASSERT_TRUE(peer.ended(std::chrono::seconds(20)));
        EXPECT_TRUE(peer.heldAnswer);
    }
    runs = 0;
    const int unused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Bound but not listening, so the port refuses the connection and no handshake begins.
    ASSERT_EQ(::bind(unused, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(unused, reinterpret_cast<sockaddr*>(&address), &length), 0);
    HTTPSocket refused(urlFor("127.0.0.1", ntohs(address.sin_port)), nullptr);
    EXPECT_FALSE(refused.connect(work));
    ::close(unused);
    EXPECT_EQ(runs.load(), 0);
}

// Writes of every size around the TLS record's, before and after a read on
// the same connection, reach the peer byte for byte and in order, and the
// close still ends with the close notification the peer answers.
TEST_F(HTTPSocketTest, WritesReachThePeerWholeAndInOrderAroundReads) {
    RecordingPeer peer(*certs, "hello\nrest", true);
    ASSERT_TRUE(peer.started);
    HTTPSocket socket(urlFor("127.0.0.1", peer.port), nullptr);
    ASSERT_TRUE(socket.connect());
    // A TLS record carries at most 16384 bytes of data, so three sizes lie just below, at and just
    // above one record. 131072 + 37 fills eight records and leaves 37 bytes; the last size fills
    // 64 and leaves five. The zero size must return 0 and add nothing.
    const size_t sizes[] = {0, 1, 16383, 16384, 16385, 131072 + 37, (1u << 20) + 5};
    std::vector<uint8_t> expected;
    uint32_t seed = 7;
    for (int pass = 0; pass < 2; ++pass) {
        for (const size_t size : sizes) {
            std::vector<uint8_t> bytes(size);
            // A fixed seed makes each run send the same bytes. The unsigned product wraps at 32
            // bits and the top eight bits are used: from 7 the first step gives 3429651764, whose
            // top byte is 204. The sequence runs on from block to block, so a lost or swapped
            // block shows.
            for (uint8_t& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
            ASSERT_EQ(socket.write(bytes.data(), bytes.size()), static_cast<int64_t>(size)) << size;
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        if (pass == 0) {
            std::string line;
            // The read comes between the passes, so the second pass writes on a connection that
            // has been read from. The word rest has no line end and stays unread.
            ASSERT_GT(socket.readLine(line), 0);
            EXPECT_EQ(line, "hello");
        }
        ASSERT_EQ(socket.write(std::string("line\n")), 5);
        expected.insert(expected.end(), {'l', 'i', 'n', 'e', '\n'});
    }
    // The unforced close has to send the notification after all data, or closeNotified stays
    // false.
    socket.close(false);
    ASSERT_TRUE(peer.ended(std::chrono::seconds(60)));
    EXPECT_TRUE(peer.closeNotified);
    // Each pass writes 1228843 bytes in blocks and five in the line, so the peer must hold 2457696
    // bytes in all.
    ASSERT_EQ(peer.received.size(), expected.size());
    EXPECT_TRUE(peer.received == expected);
}

// A write the peer never takes waits for room; a forced close from another
// thread ends it with a failure (no SIGPIPE), and the socket is then closed.
TEST_F(HTTPSocketTest, ForcedCloseEndsAWriteThePeerDoesNotTake) {
    RecordingPeer peer(*certs, "", false);
    ASSERT_TRUE(peer.started);
    HTTPSocket socket(urlFor("127.0.0.1", peer.port), nullptr);
    ASSERT_TRUE(socket.connect());
    // 64 MiB is far more than the socket buffers are expected to take, so the write cannot finish
    // while the peer reads nothing.
    std::vector<uint8_t> bytes(64u << 20, 0x5A);
    auto writer = std::async(std::launch::async, [&] { return socket.write(bytes.data(), bytes.size()); });
    // The peer's receive queue fills: the write is under way and cannot end.
    ASSERT_TRUE(testing_support::waitUntil([&] { return peer.unread() > 65536; }, std::chrono::seconds(30)));
    // A wait of zero only asks whether the write is still running. Without this check the test
    // could pass on a write that had failed early.
    ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    socket.close(true);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The interrupted write reports -1 even if part of the data was already sent.
    EXPECT_EQ(writer.get(), -1);
    EXPECT_FALSE(socket.isConnected());
    EXPECT_EQ(socket.write(bytes.data(), 1), -1);
}

TEST_F(HTTPSocketTest, CloseEndsWhenPeerNeverAnswersCloseNotify) {
    auto peer = startPeer("leaf", "silent");
    HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    // Closing on another thread lets the test put a limit on the wait for the missing answer.
    auto closer = std::async(std::launch::async, [&]() { socket.close(false); });
    ASSERT_EQ(closer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(socket.isConnected());
}

// A forced close from a second thread while the first waits for the peer's
// close_notify ends that wait and closes the descriptor only after the first
// thread has left the socket (the thread sanitizer sees the overlap). The
// forced close comes at different points of the first one's close.
TEST_F(HTTPSocketTest, ForcedCloseDuringAnUnansweredCloseEndsIt) {
    auto peer = startPeer("leaf", "silent");
    for (int round = 0; round < 12; ++round) {
        HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
        ASSERT_TRUE(socket.connect()) << round;
        auto closer = std::async(std::launch::async, [&]() { socket.close(false); });
        // The pauses are 0, 15, 30 and 45 ms, each used in three of the twelve rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds((round % 4) * 15));
        // May run before, during or after the first close, and the results below must be the same
        // in each case.
        socket.close(true);
        ASSERT_EQ(closer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << round;
        EXPECT_FALSE(socket.isConnected()) << round;
        std::string text;
        EXPECT_EQ(socket.readLine(text), -1) << round;
    }
}

// A listening socket that is never accepted: the kernel completes the TCP
// handshake and the TLS handshake then waits for good.
TEST_F(HTTPSocketTest, ForcedCloseFromSecondThreadEndsAHangingConnect) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // abortConnect and a forced close must both end the handshake, so each is tried on a fresh
    // socket.
    for (const bool viaClose : {false, true}) {
        HTTPSocket socket(urlFor("127.0.0.1", ntohs(address.sin_port)), nullptr);
        auto connecting = std::async(std::launch::async, [&]() { return socket.connect(); });
        // Still running after 300 ms, which shows that the connect is waiting and has not already
        // failed.
        EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        if (viaClose) socket.close(true);
        else socket.abortConnect();
        ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // An interrupted connect returns false; an exception would be rethrown here and fail the
        // test.
        EXPECT_FALSE(connecting.get()) << viaClose;
        EXPECT_FALSE(socket.isConnected());
    }
    // An abort before the connect: the connect that follows gives up at once.
    HTTPSocket early(urlFor("127.0.0.1", ntohs(address.sin_port)), nullptr);
    // The abort is remembered by the object. Without that, the connect below would hang on the
    // silent listener.
    early.abortConnect();
    auto late = std::async(std::launch::async, [&]() { return early.connect(); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(late.get());
    ::close(listener);
}

TEST_F(HTTPSocketTest, CloseOnNeverConnectedObjectDoesNothing) {
    HTTPSocket socket(URL("https://127.0.0.1:1/"), nullptr);
    // Both kinds of close must cope with an object that has no connection, also when called one
    // after the other.
    socket.close(false);
    socket.close(true);
    EXPECT_FALSE(socket.isConnected());
}

TEST_F(HTTPSocketTest, TracksLiveObjects) {
    // The counts are compared with this starting value because the counter is shared by the whole
    // process.
    const int32_t before = HTTPSocket::getActiveCount();
    // No connect is made: constructing an object raises the count and destroying it lowers it.
    auto first = std::make_unique<HTTPSocket>(URL("https://a.invalid/"), nullptr);
    EXPECT_EQ(HTTPSocket::getActiveCount(), before + 1);
    {
        HTTPSocket second(URL("https://b.invalid/"), nullptr);
        EXPECT_EQ(HTTPSocket::getActiveCount(), before + 2);
    }
    EXPECT_EQ(HTTPSocket::getActiveCount(), before + 1);
    first.reset();
    EXPECT_EQ(HTTPSocket::getActiveCount(), before);
}

TEST_F(HTTPSocketTest, SetTimeoutSplitsMillisecondsIntoSocketTimeouts) {
    auto peer = startPeer("leaf", "hold");
    HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    // Read the options back from the descriptor connected to the peer's port.
    struct Case {
        // The expected split: 1500 ms is 1 s and 500000 µs, and 999 ms stays below a second with
        // 999000 µs. Zero sets both parts to zero, which the kernel takes as no timeout.
        int64_t ms;
        long sec;
        long usec;
    } cases[] = {{1500, 1, 500000}, {999, 0, 999000}, {0, 0, 0}};
    int fd = -1;
    // The socket does not hand out its descriptor, so the test looks for the one whose remote port
    // is the peer's. It starts at 3 to pass over the standard streams; numbers that are closed or
    // not connected sockets make getpeername fail.
    for (int candidate = 3; candidate < 1024 && fd < 0; ++candidate) {
        sockaddr_in peerAddr{};
        socklen_t len = sizeof(peerAddr);
        if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&peerAddr), &len) == 0 &&
            peerAddr.sin_family == AF_INET && ntohs(peerAddr.sin_port) == peer->port)
            fd = candidate;
    }
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        socket.setTimeout(c.ms);
        // One call has to set the limit for both receiving and sending.
        for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            timeval tv{};
            socklen_t len = sizeof(tv);
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
            // The kernel keeps the value in clock ticks: allow one tick of 10 ms.
            const long got = static_cast<long>(tv.tv_sec) * 1000000 + tv.tv_usec;
            // Both sides are in microseconds, so for 1500 ms the accepted range is 1490000 to
            // 1510000.
            EXPECT_NEAR(got, c.sec * 1000000 + c.usec, 10000) << c.ms;
        }
    }
}

TEST_F(HTTPSocketTest, NewObjectStartsEmpty) {
    HTTPSocket socket(URL("https://example.invalid/p?a=1"), nullptr);
    EXPECT_EQ(socket.getStatusCode(), 0);
    EXPECT_EQ(socket.getContentLength(), 0);
    EXPECT_EQ(socket.getContent(), "");
    // Before a response, the binary content is a null pointer while the text content is an empty
    // string.
    EXPECT_EQ(socket.getBinaryContent(), nullptr);
    EXPECT_TRUE(socket.getHeaders().empty());
    EXPECT_EQ(socket.getURL().getText(), "https://example.invalid/p?a=1");
    EXPECT_FALSE(socket.isConnected());
}

TEST_F(HTTPSocketTest, ProxyRecordWithoutHostKeepsConnectionsDirect) {
    auto peer = startPeer("leaf", "hold");
    ProxySettings proxy;
    // Only the type is set. Without a host the proxy must count as off, and the connect reaches
    // the peer directly.
    proxy.setType(ProxySettings::HTTP);
    HTTPSocket::setProxySettings(proxy);
    HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
    EXPECT_TRUE(socket.connect());
}

TEST_F(HTTPSocketTest, EnabledProxyOfUnknownTypeMakesNoAttempt) {
    auto peer = startPeer("leaf", "hold");
    ProxySettings proxy;
    proxy.setHost("127.0.0.1");
    // The proxy address is that of a live peer, so the failure cannot come from an unreachable
    // port. It also shows that the socket does not fall back to a direct connection.
    proxy.setPort(peer->port);
    proxy.setType(7);
    HTTPSocket::setProxySettings(proxy);
    HTTPSocket socket(urlFor("127.0.0.1", peer->port), nullptr);
    EXPECT_FALSE(socket.connect());
}

TEST_F(HTTPSocketTest, ProxyCredentialsAreOnlyTheConfiguredOnes) {
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    HTTPSocket withOwner(URL("https://example.invalid/"), &alice);
    // The owner has a name and a password, but they must not be offered to the proxy.
    EXPECT_EQ(withOwner.proxyUser(), "");
    EXPECT_EQ(withOwner.proxyPassword(), "");
    ProxySettings proxy;
    proxy.setUser("proxy-user");
    proxy.setPassword("proxy-secret");
    HTTPSocket::setProxySettings(proxy);
    // The same object, built before the settings changed, returns the new values, so they are
    // looked up at the time of the call.
    EXPECT_EQ(withOwner.proxyUser(), "proxy-user");
    EXPECT_EQ(withOwner.proxyPassword(), "proxy-secret");
}

// The identity switch acts on the calling thread; run it on a thread of its
// own so the test process keeps its identity.
TEST_F(HTTPSocketTest, ConnectLeavesThreadWithOwnersIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch identities";
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "fixture user vtest_alice missing";
    auto peer = startPeer("leaf", "hold");
    const uid_t aliceUid = alice.getUid();
    auto run = [&](const URL& target, bool expectThrow) {
        // The target is copied into the task, while the user and the peer are captured by
        // reference. That is sound because get waits for the thread before run returns.
        return std::async(std::launch::async, [&, target, expectThrow]() {
            HTTPSocket socket(target, &alice);
            bool threw = false;
            try {
                socket.connect();
            } catch (const io_exception&) {
                threw = true;
            }
            EXPECT_EQ(threw, expectThrow);
            // setfsuid returns the previous id, and -1 is not a valid id, so this call reads the
            // current one without changing it. It must come before the revert, which would hide
            // what connect left behind.
            const uid_t now = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
            User::revertThreadIdentity();
            return now;
        }).get();
    };
    EXPECT_EQ(run(urlFor("127.0.0.1", peer->port), false), aliceUid);
    // The identity must also stay switched when connect leaves by an exception.
    EXPECT_EQ(run(URL("https://no-such-host.invalid/"), true), aliceUid);
}

}  // namespace
}  // namespace tov_shared
