// Both listeners on loopback ephemeral ports against curl and openssl
// s_client: documents and their length, bad paths, the challenge, a
// PAM-checked login, TLS 1.2 as the oldest protocol, the generated key pair,
// the bounds on stalled and oversized requests, bind retries and stop. The
// peer filter runs in a network namespace of the test's own, with a
// documentation address (192.0.2.x) as the outside peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "common/InstalledInstance.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "server/CredentialCache.h"
#include "server/ProcessCommand.h"
#include "server/SslServer.h"
#include "tests/peer/NamespaceTest.h"

using namespace http::server;
using tov_shared::testing_support::ChildOptions;
using tov_shared::testing_support::ChildProcess;
using tov_shared::testing_support::countOf;
using tov_shared::testing_support::readText;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::waitUntil;
using tov_shared::testing_support::writeText;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string INDEX = "<html><body>index of the agent</body></html>\n";

// A listener running on a thread of its own until the object goes.
class Running {
public:
    Running(const std::string& root, bool tls, const std::string& certs, const std::string& binding = "LAN",
            connection_limits limits = connection_limits())
        : server(binding, "0", root, tls, 0, certs, limits, milliseconds(10)),
          tls(tls),
          thread([this] { server.run(); }) {
        if (!waitUntil([this] { return server.is_listening(); }, seconds(10)))
            ADD_FAILURE() << "the listener did not start listening";
    }
    ~Running() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(server.port()) + path;
    }

    ssl_server server;
    const bool tls;
    std::thread thread;
};

struct Site {
    Site() {
        ::mkdir(root.file("secure").c_str(), 0755);
        writeText(root.file("index.html"), INDEX);
        writeText(root.file("secure/index.html"), "secure page");
        request_command::setProcessCommand(&process_command::processCommand);
    }
    TempDir root;
    TempDir certs;
};

struct Result {
    int exit;
    std::string output;
};

Result runTool(const TempDir& dir, const std::vector<std::string>& words) {
    ChildOptions options;
    options.outputPath = dir.file("tool.out");
    ChildProcess tool(words, options);
    const int code = tool.waitExitCode(seconds(60));
    return {code, readText(options.outputPath)};
}

// curl's status code, downloaded size and headers of one request.
Result curl(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> words = {"curl", "-s", "-k", "--path-as-is", "--max-time", "20", "-D",
                                      dir.file("headers"), "-o", dir.file("body"), "-w",
                                      "%{http_code} %{size_download}"};
    words.insert(words.end(), extra.begin(), extra.end());
    return runTool(dir, words);
}

TEST(ListenerTest, DocumentsChallengeAndLoginOverBothListeners) {
    Site site;
    Running plain(site.root.path, false, site.certs.path);
    Running secure(site.root.path, true, site.certs.path);
    TempDir out;

    Result r = curl(out, {plain.url("/")});
    EXPECT_EQ("200 " + std::to_string(INDEX.size()), r.output);
    EXPECT_EQ(INDEX, readText(out.file("body")));
    EXPECT_NE(std::string::npos, readText(out.file("headers")).find("HTTP/1.0 200 OK\r\n"));

    r = curl(out, {secure.url("/")});
    EXPECT_EQ("200 " + std::to_string(INDEX.size()), r.output);

    EXPECT_EQ("400", curl(out, {secure.url("/%2e%2e/etc/passwd")}).output.substr(0, 3));
    EXPECT_EQ("400", curl(out, {plain.url("/index.html?v=1..2")}).output.substr(0, 3));
    EXPECT_EQ("404", curl(out, {plain.url("/nothing.html")}).output.substr(0, 3));

    r = curl(out, {secure.url("/secure/")});
    EXPECT_EQ("401", r.output.substr(0, 3));
    const std::string headers = readText(out.file("headers"));
    EXPECT_NE(std::string::npos, headers.find("\r\nWWW-Authenticate: Basic realm=vessolin\r\n")) << headers;

    EXPECT_EQ("401", curl(out, {"-u", "vtest_alice:Alice-Pass-1", secure.url("/secure/")}).output.substr(0, 3));
    r = curl(out, {"-u", "vtest_admin:Admin-Pass-3", secure.url("/secure/")});
    EXPECT_EQ("200", r.output.substr(0, 3));
    EXPECT_EQ("secure page", readText(out.file("body")));

    r = curl(out, {plain.url("/?cmd=set-global")});
    EXPECT_EQ("401 22", r.output);
    EXPECT_EQ("User validation failed", readText(out.file("body")));
    EXPECT_NE(std::string::npos, readText(out.file("headers")).find("Content-Type: application/json"));
}

TEST(ListenerTest, TlsTwelveIsTheOldestProtocolAndTheKeyIsPrivate) {
    Site site;
    std::unique_ptr<Running> secure(new Running(site.root.path, true, site.certs.path));
    TempDir out;
    const std::string target = "127.0.0.1:" + std::to_string(secure->server.port());
    const auto probe = [&](const std::string& option) {
        return runTool(out, {"sh", "-c", "echo | timeout 20 openssl s_client -connect " + target + " " + option});
    };
    // The handshake's summary line; the exit status reflects the reply's
    // end without a close alert.
    EXPECT_NE(std::string::npos, probe("-tls1_1").output.find("New, (NONE), Cipher is (NONE)"));
    const Result twelve = probe("-tls1_2");
    EXPECT_NE(std::string::npos, twelve.output.find("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES")) << twelve.output;
    const Result best = probe("");
    EXPECT_NE(std::string::npos, best.output.find("New, TLSv1.3, Cipher is TLS_AES")) << best.output;

    struct stat st;
    ASSERT_EQ(0, ::stat(site.certs.file("eckey.pem").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string certificate = readText(site.certs.file("eccert.pem"));
    EXPECT_NE(std::string::npos, certificate.find("BEGIN CERTIFICATE"));
    // The next start keeps the pair it finds.
    secure.reset(new Running(site.root.path, true, site.certs.path));
    EXPECT_EQ(certificate, readText(site.certs.file("eccert.pem")));
    // Half a pair is an error, not a reason to overwrite.
    ::unlink(site.certs.file("eckey.pem").c_str());
    EXPECT_ANY_THROW(ssl_server("LAN", "0", site.root.path, true, 0, site.certs.path, connection_limits(),
                                milliseconds(10)));
}

int connectTo(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection from a loopback address of its own.
int connectFrom(const std::string& source, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything until the peer closes (bounded by a receive time-out).
std::string readAll(int fd, long limitSeconds = 10) {
    timeval limit{limitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string out;
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::string repeated(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

TEST(ListenerTest, StalledOversizedAndSplitRequests) {
    Site site;
    connection_limits limits;
    limits.request_time = milliseconds(300);
    limits.max_request_bytes = 2048;
    limits.max_headers = 8;
    Running plain(site.root.path, false, site.certs.path, "LAN", limits);
    const unsigned short port = plain.server.port();

    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("", readAll(fd));  // closed at the deadline, nothing sent
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    ::close(fd);

    struct Case {
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"GET / HTTP/1.0\r\nX: " + std::string(4000, 'a') + "\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/1.0\r\n" + repeated("A: 1\r\n", 9) + "\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/1.0\r\n\r\ntrailing bytes", "HTTP/1.0 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(c.request.size()), ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL));
        EXPECT_EQ(0u, readAll(fd).find(c.statusLine)) << c.request.substr(0, 40);
        ::close(fd);
    }

    // One byte per packet parses as one read would.
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    for (char ch : request) {
        ASSERT_EQ(1, ::send(fd, &ch, 1, MSG_NOSIGNAL));
        std::this_thread::sleep_for(milliseconds(5));
    }
    const std::string answer = readAll(fd);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\r\n"));
    EXPECT_NE(std::string::npos, answer.find(INDEX));
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return plain.server.manager().size() == 0; }, seconds(5)));
}

TEST(ListenerTest, APeerThatStopsReadingIsDropped) {
    Site site;
    writeText(site.root.file("big.bin"), std::string(32 * 1024 * 1024, 'b'));
    connection_limits limits;
    limits.write_time = milliseconds(600);
    Running plain(site.root.path, false, site.certs.path, "LAN", limits);
    const int fd = connectTo(plain.server.port());
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 1; }, seconds(5)));
    EXPECT_TRUE(waitUntil([&] { return plain.server.manager().size() == 0; }, seconds(60)));
    ::close(fd);
}

// Past the bound a newcomer takes the slot of the oldest connection still
// without a request head (that has sent nothing) of an address holding
// more; when every slot holds a request, it is closed.
TEST(ListenerTest, ConnectionsBeyondTheBoundTakeAnIdleSlotOrAreClosed) {
    Site site;
    writeText(site.root.file("big.bin"), std::string(32 * 1024 * 1024, 'b'));
    connection_limits limits;
    limits.max_connections = 2;
    Running plain(site.root.path, false, site.certs.path, "LAN", limits);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    const int first = connectFrom("127.0.0.2", plain.server.port());
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 1; }, seconds(60)));
    const int second = connectFrom("127.0.0.2", plain.server.port());
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 2; }, seconds(60)));
    const int third = connectFrom("127.0.0.3", plain.server.port());
    ASSERT_GE(third, 0);
    ::send(third, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(0u, readAll(third).find("HTTP/1.0 200 OK\r\n"));
    ::close(third);
    EXPECT_EQ("", readAll(first, 1));  // closed for the newcomer, before its deadline
    ::close(first);
    ::send(second, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(0u, readAll(second).find("HTTP/1.0 200 OK\r\n"));
    ::close(second);

    // Two readers that stall their big answers hold both slots with a request.
    // The listener may take seconds to begin a big answer on a loaded
    // machine (and under the thread checker), so the waits are generous.
    const std::string big = "GET /big.bin HTTP/1.0\r\n\r\n";
    std::vector<int> stalled;
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 0; }, seconds(60)));
    for (size_t i = 1; i <= 2; ++i) {
        const int fd = connectTo(plain.server.port());
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        ::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
        ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == i; }, seconds(60)));
    }
    // Answers begun: both heads are in.
    for (int fd : stalled) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 60000));
    }
    const int refused = connectFrom("127.0.0.3", plain.server.port());
    ::send(refused, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ("", readAll(refused));
    ::close(refused);
    for (int fd : stalled) ::close(fd);
}

// Whether a connection that sent nothing gives its slot must not hang on
// the kernel's coarse clock: round after round, with no pause between
// the connects, the oldest idle one goes and the next keeps its slot.
TEST(ListenerTest, AConnectionThatSentNothingGivesItsSlotEveryRound) {
    Site site;
    connection_limits limits;
    limits.max_connections = 2;
    Running plain(site.root.path, false, site.certs.path, "LAN", limits);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    const auto registered = [&](size_t count) {
        return waitUntil([&] { return plain.server.manager().size() == count; }, seconds(60), milliseconds(1));
    };
    int wrong = 0;
    for (int round = 0; round < 40; ++round) {
        const int first = connectFrom("127.0.0.2", plain.server.port());
        ASSERT_TRUE(registered(1));
        const int second = connectFrom("127.0.0.2", plain.server.port());
        ASSERT_TRUE(registered(2));
        const int third = connectFrom("127.0.0.3", plain.server.port());
        ASSERT_GE(third, 0);
        ::send(third, request.data(), request.size(), MSG_NOSIGNAL);
        const bool newcomerServed = readAll(third).find("HTTP/1.0 200 OK\r\n") == 0;
        // The evicted one reads its end at once; a kept one would wait out
        // its request deadline (3 s) first.
        pollfd p{first, POLLIN, 0};
        char byte = 0;
        const bool firstClosedAtOnce = ::poll(&p, 1, 1500) == 1 && ::recv(first, &byte, 1, 0) == 0;
        ::send(second, request.data(), request.size(), MSG_NOSIGNAL);
        const bool secondServed = readAll(second).find("HTTP/1.0 200 OK\r\n") == 0;
        if (!newcomerServed || !firstClosedAtOnce || !secondServed) {
            ++wrong;
            ADD_FAILURE() << "round " << round << ": newcomer served " << newcomerServed << ", oldest closed "
                          << firstClosedAtOnce << ", next served " << secondServed;
        }
        for (int fd : {first, second, third}) ::close(fd);
        ASSERT_TRUE(registered(0));
        if (wrong > 3) break;
    }
    EXPECT_EQ(0, wrong);
}

// A head that keeps arriving keeps its slot, though it is the oldest:
// the newcomer takes the slot of a connection that sent nothing. A
// newcomer from the address that holds the most takes none.
TEST(ListenerTest, AMovingHeadKeepsItsSlot) {
    Site site;
    connection_limits limits;
    limits.max_connections = 3;
    limits.request_time = seconds(60);
    Running plain(site.root.path, false, site.certs.path, "LAN", limits);
    const unsigned short port = plain.server.port();
    const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
    const int moving = connectFrom("127.0.0.2", port);
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 1; }, seconds(60)));
    const int idle = connectFrom("127.0.0.2", port);
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 2; }, seconds(60)));
    const int younger = connectFrom("127.0.0.2", port);
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 3; }, seconds(60)));
    // A byte of the head every 200 ms for 1.4 s: the other two sit idle.
    size_t sent = 0;
    for (; sent < 7; ++sent) {
        ASSERT_EQ(1, ::send(moving, request.data() + sent, 1, MSG_NOSIGNAL));
        std::this_thread::sleep_for(milliseconds(200));
    }
    const int own = connectFrom("127.0.0.2", port);
    EXPECT_EQ("", readAll(own, 20));  // its address holds the most already
    ::close(own);
    const int newcomer = connectFrom("127.0.0.3", port);
    ::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(0u, readAll(newcomer, 20).find("HTTP/1.0 200 OK\r\n"));
    ::close(newcomer);
    EXPECT_EQ("", readAll(idle, 20));  // the oldest idle one gave its slot
    ::close(idle);
    ::send(moving, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    EXPECT_EQ(0u, readAll(moving, 20).find("HTTP/1.0 200 OK\r\n"));
    ::close(moving);
    ::send(younger, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(0u, readAll(younger, 20).find("HTTP/1.0 200 OK\r\n"));
    ::close(younger);
}

// The number of a count line's events ("58,984 connections refused from
// ..."), summed over the text's lines that end in what.
uint64_t countedIn(const std::string& text, const std::string& what) {
    uint64_t sum = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        size_t begin = text.rfind(' ', at - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string digits;
        for (size_t i = begin; i < at; ++i)
            if (text[i] != ',') digits += text[i];
        sum += std::stoull(digits);
    }
    return sum;
}

// Refused connections and failed handshakes by the thousand write a line
// each the first time and then counts, so they cannot wash the log away.
TEST(ListenerTest, RefusalsAndFailedHandshakesAreLoggedByCount) {
    Site site;
    auto& log = tov_shared::testing_support::LogCapture::instance();
    log.mark();
    const std::string refusal = "Too many connections from 127.0.0.2, breaking connection";
    const std::string refusals = " connections refused from 127.0.0.2 in the last 10 s";
    const std::string handshake = "HTTP server error during handshake: ";
    const std::string handshakes = " TLS handshakes failed from 127.0.0.3 in the last 10 s";
    const int tries = 10000;
    const int handshakeTries = 300;
    const auto began = std::chrono::steady_clock::now();
    {
        connection_limits limits;
        limits.max_per_address = 1;
        limits.request_time = seconds(300);
        Running plain(site.root.path, false, site.certs.path, "LAN", limits);
        Running secure(site.root.path, true, site.certs.path);
        const unsigned short port = plain.server.port();
        const int holder = connectFrom("127.0.0.2", port);
        ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 1; }, seconds(60)));
        const int first = connectFrom("127.0.0.2", port);
        EXPECT_EQ("", readAll(first, 20));
        ::close(first);
        EXPECT_TRUE(waitUntil([&] { return countOf(log.text(), refusal) == 1; }, seconds(5))) << log.text();
        std::vector<std::thread> peers;
        for (int k = 0; k < 4; ++k)
            peers.emplace_back([&, k] {
                for (int i = 0; i < (tries - 1) / 4 + (k < (tries - 1) % 4 ? 1 : 0); ++i) {
                    const int fd = connectFrom("127.0.0.2", port);
                    if (fd < 0) continue;
                    readAll(fd, 20);
                    ::close(fd);
                }
            });
        for (int i = 0; i < handshakeTries; ++i) {
            const int fd = connectFrom("127.0.0.3", secure.server.port());
            if (fd < 0) continue;
            ::shutdown(fd, SHUT_WR);
            readAll(fd, 20);
            ::close(fd);
        }
        for (std::thread& t : peers) t.join();
        ::close(holder);
    }  // the listeners write what they still count
    const std::string text = log.text();
    const auto periods = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - began).count() / 10;
    EXPECT_EQ(1u, countOf(text, refusal));
    EXPECT_EQ(static_cast<uint64_t>(tries - 1), countedIn(text, refusals));
    EXPECT_LE(countOf(text, refusals), static_cast<size_t>(periods + 2));
    EXPECT_EQ(1u, countOf(text, handshake));
    EXPECT_EQ(static_cast<uint64_t>(handshakeTries - 1), countedIn(text, handshakes));
    EXPECT_LE(countOf(text, handshakes), static_cast<size_t>(periods + 2));
}

TEST(ListenerTest, BindRetriesThenFailsAndStopEndsIdleConnections) {
    Site site;
    std::unique_ptr<Running> first(new Running(site.root.path, false, site.certs.path));
    const std::string taken = std::to_string(first->server.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(ssl_server("LAN", taken, site.root.path, false, 0, site.certs.path, connection_limits(),
                                milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(9 * 20));
    EXPECT_ANY_THROW(ssl_server("LAN", "80x", site.root.path, false, 0, site.certs.path, connection_limits(),
                                milliseconds(20)));

    const int idle = connectTo(first->server.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(waitUntil([&] { return first->server.manager().size() == 1; }, seconds(5)));
    const auto stopping = std::chrono::steady_clock::now();
    first.reset();  // stop and join
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, seconds(5));
    EXPECT_EQ("", readAll(idle));
    ::close(idle);
}

// One request from source; the answer, or "" when none came within the bound.
std::string ask(const std::string& source, unsigned short port, const std::string& request, long limitSeconds) {
    const int fd = connectFrom(source, port);
    if (fd < 0) return std::string();
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        answer = readAll(fd, limitSeconds);
    ::close(fd);
    return answer;
}

// Connections that each stay open until the listener closes them, from
// the given loopback addresses; a thread of its own reopens every one
// closed, until the object goes.
class IdleFlood {
public:
    IdleFlood(unsigned short port, std::vector<std::string> sources) : port(port), sources(std::move(sources)),
        thread([this] { run(); }) {}
    ~IdleFlood() {
        done = true;
        thread.join();
    }
    std::atomic<unsigned> reopened{0};

private:
    void run() {
        std::vector<int> fds(sources.size(), -1);
        const auto end = std::chrono::steady_clock::now() + seconds(120);
        while (!done && std::chrono::steady_clock::now() < end) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] >= 0) {
                    pollfd p{fds[i], POLLIN, 0};
                    char byte;
                    if (::poll(&p, 1, 0) == 0 || ::recv(fds[i], &byte, 1, MSG_DONTWAIT) > 0) continue;
                    ::close(fds[i]);
                    ++reopened;
                }
                fds[i] = connectFrom(sources[i], port);
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    const unsigned short port;
    const std::vector<std::string> sources;
    std::atomic<bool> done{false};
    std::thread thread;
};

// No peer holds the listener from the administrator: one address holds at
// most 16 connections, a connection without its request head is closed
// after 3 s, and when every slot is taken the oldest connection still
// without a head gives its slot to the newcomer.
TEST(ListenerTest, IdlePeersCannotHoldTheListener) {
    Site site;
    Running plain(site.root.path, false, site.certs.path);
    const unsigned short port = plain.server.port();
    const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";

    // Each of the sixteen is accepted after began, so its 3 s deadline falls
    // after began + 3 s; the old deadline (10 s) would fall after began + 10 s.
    const auto began = std::chrono::steady_clock::now();
    std::vector<int> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(connectFrom("127.0.0.7", port));
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 16; }, seconds(5)));
    const int seventeenth = connectFrom("127.0.0.7", port);
    ASSERT_GE(seventeenth, 0);
    const auto opened = std::chrono::steady_clock::now();
    ::send(seventeenth, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ("", readAll(seventeenth, 20));
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - opened).count(), 2000);
    ::close(seventeenth);
    // The sixteen, silent, are closed at their head deadline.
    for (int fd : sixteen) {
        EXPECT_EQ("", readAll(fd, 20));
        ::close(fd);
    }
    const auto waited =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(waited, 9000);
    EXPECT_GE(waited, 2900);

    std::vector<std::string> sources(64, "127.0.0.2");
    for (const char* other : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < 16; ++i) sources.push_back(other);
    IdleFlood flood(port, sources);
    ASSERT_TRUE(waitUntil([&] { return plain.server.manager().size() == 64 && flood.reopened > 64; }, seconds(20)));
    for (int round = 0; round < 4; ++round) {
        for (const char* administrator : {"127.0.0.1", "127.0.0.9"}) {
            const auto start = std::chrono::steady_clock::now();
            // Served at once (the old listener served none in 40 s); the
            // bound leaves room for a loaded machine.
            const std::string answer = ask(administrator, port, request, 5);
            EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK\r\n")) << administrator << " round " << round;
            EXPECT_LT(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count(),
                      5000);
        }
    }
}

// While peers send wrong passwords, documents and the status are answered:
// PAM runs off the listener's I/O thread and the failed-login pause holds
// only the refused connection's reply back. The pause is watched through
// the handler's count of pauses begun.
TEST(ListenerTest, WrongPasswordsStallNoOtherRequest) {
    Site site;
    // Guesses keep reaching PAM here: no lock-out ends them early.
    CredentialCache::Limits limits;
    limits.failuresBeforeLockout = 1000;
    CredentialCache cache(limits);
    tov_shared::InstalledInstance<CredentialCache>::Scope installed(cache);
    Running plain(site.root.path, false, site.certs.path);
    const unsigned short port = plain.server.port();
    request_handler& handler = plain.server.handler();
    handler.set_failed_login_delay(seconds(4));

    std::atomic<unsigned> answered{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> attackers;
    struct Joiner {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~Joiner() {
            done = true;
            for (std::thread& t : threads) t.join();
        }
    } joiner{done, attackers};
    for (int k = 0; k < 3; ++k) {
        attackers.emplace_back([&, k] {
            std::string token;
            const std::string credentials = "vtest_admin:wrong-" + std::to_string(k);
            tov_shared::base64Encode(credentials.data(), credentials.size(), token, true);
            const std::string request = "GET /secure/ HTTP/1.0\r\nAuthorization: Basic " + token + "\r\n\r\n";
            // Until the rounds below are over: under a sanitizer one guess
            // takes seconds, and a round must find a pause still running.
            const auto end = std::chrono::steady_clock::now() + seconds(300);
            for (int i = 0; i < 400 && !done && std::chrono::steady_clock::now() < end; ++i) {
                const std::string answer = ask("127.0.0." + std::to_string(21 + k), port, request, 180);
                EXPECT_EQ(0u, answer.find("HTTP/1.0 401 Unauthorized\r\n")) << answer.substr(0, 40);
                ++answered;
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        // A pause begun whose reply has not arrived: it is still running.
        unsigned begun = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                begun = handler.failed_login_pauses();
                return begun > answered;
            },
            // PAM runs one service at a time process-wide: under a sanitizer
            // the three peers' first checks take long.
            seconds(180)));
        const std::string document = ask("127.0.0.30", port, "GET /index.html HTTP/1.0\r\n\r\n", 2);
        EXPECT_EQ(0u, document.find("HTTP/1.0 200 OK\r\n")) << document.substr(0, 40);
        EXPECT_NE(std::string::npos, document.find(INDEX));
        const std::string status = ask("127.0.0.31", port, "GET /?cmd=status HTTP/1.0\r\n\r\n", 2);
        EXPECT_EQ(0u, status.find("HTTP/1.0 200 OK\r\n")) << status.substr(0, 40);
        // Both came while one of the pauses begun before was still running.
        EXPECT_LT(answered.load(), begun) << "round " << round;
    }
}

TEST(ListenerTest, FilterLevels) {
    connection_manager manager;
    struct Case {
        const char* binding;
        int level;
    } cases[] = {{"LAN", 1}, {"lan", 1}, {"ALL", 1}, {"aLl", 1}, {"", 0}, {"10.0.0.1", 0}, {"local", 0}};
    for (const Case& c : cases) {
        manager.set_filter(c.binding);
        EXPECT_EQ(c.level, manager.filter_level()) << c.binding;
    }
    manager.set_filter("LAN");
    EXPECT_TRUE(manager.is_allowed(true, false));
    EXPECT_TRUE(manager.is_allowed(false, true));
    EXPECT_FALSE(manager.is_allowed(false, false));
    manager.set_filter("");
    EXPECT_FALSE(manager.is_allowed(false, true));
}

// In the test's own namespace: a veth end holds a private address and a
// documentation address; curl connects from each.
TEST(ListenerNamespaceTest, PeerFilterServesLanAndRefusesOutsidePeers) {
    service_double::inNamespace([] {
        using service_double::run;
        ASSERT_EQ(0, run({"ip", "link", "add", "vad0", "type", "veth", "peer", "name", "vad1"}));
        ASSERT_EQ(0, run({"ip", "addr", "add", "10.77.0.1/24", "dev", "vad0"}));
        ASSERT_EQ(0, run({"ip", "addr", "add", "192.0.2.10/24", "dev", "vad0"}));
        ASSERT_EQ(0, run({"ip", "link", "set", "vad0", "up"}));
        ASSERT_EQ(0, run({"ip", "link", "set", "vad1", "up"}));
        Site site;
        TempDir out;
        for (const char* binding : {"LAN", "local"}) {
            Running plain(site.root.path, false, site.certs.path, binding);
            const std::string url = plain.url("/", "10.77.0.1");
            const Result lan = curl(out, {"--interface", "10.77.0.1", url});
            const Result outside = curl(out, {"--interface", "192.0.2.10", url});
            const Result local = curl(out, {plain.url("/")});
            EXPECT_EQ("200", local.output.substr(0, 3)) << binding;
            EXPECT_EQ(std::string(binding) == "LAN" ? "200" : "000", lan.output.substr(0, 3)) << binding;
            // Accepted and closed without a byte: curl's "empty reply".
            EXPECT_EQ("000", outside.output.substr(0, 3)) << binding;
            EXPECT_TRUE(outside.exit == 52 || outside.exit == 56) << binding << ": " << outside.exit;
        }
    });
}

}  // namespace

namespace {

// Connections from each source that stay open, sending nothing, until the
// listener closes them, and are opened again at once: one thread per
// source, until the object goes (at most 120 s).
class Churn {
public:
    Churn(unsigned short port, const std::vector<std::string>& sources, size_t each) {
        for (const std::string& source : sources)
            threads.emplace_back([this, port, source, each] { run(port, source, each); });
    }
    ~Churn() {
        done = true;
        for (std::thread& t : threads) t.join();
    }
    std::atomic<unsigned> opened{0};

private:
    void run(unsigned short port, const std::string& source, size_t each) {
        std::vector<pollfd> fds;
        const auto end = std::chrono::steady_clock::now() + seconds(120);
        while (!done && std::chrono::steady_clock::now() < end) {
            while (fds.size() < each) {
                const int fd = connectFrom(source, port);
                if (fd < 0) break;
                fds.push_back({fd, POLLIN, 0});
                ++opened;
            }
            if (fds.empty()) continue;
            ::poll(fds.data(), fds.size(), 10);
            for (size_t i = 0; i < fds.size();) {
                char byte;
                if (fds[i].revents != 0 && ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        for (const pollfd& p : fds) ::close(p.fd);
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
};

}  // namespace

// Sixteen loopback addresses churn connections on both listeners, all
// slots taken: the administrator's requests from 127.0.0.1, TLS and plain,
// are each served within 2 s, every one of them. The old listener closed
// the oldest connection without a head for each newcomer, and a TLS
// connection has no head for its whole handshake.
TEST(ListenerNamespaceTest, ChurningAddressesLeaveTheAdministratorServed) {
    service_double::inNamespace(
        [] {
            Site site;
            TempDir out;
            Running plain(site.root.path, false, site.certs.path);
            Running secure(site.root.path, true, site.certs.path);
            std::vector<std::string> sources;
            for (int i = 1; i <= 16; ++i) sources.push_back("127.0.1." + std::to_string(i));
            Churn plainChurn(plain.server.port(), sources, 11);
            Churn secureChurn(secure.server.port(), sources, 11);
            ASSERT_TRUE(waitUntil(
                [&] {
                    return plain.server.manager().size() == 64 && secure.server.manager().size() == 64 &&
                           plainChurn.opened > 256 && secureChurn.opened > 256;
                },
                seconds(30)));
            const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
            // A sanitizer runs the listener several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            const long bound = 10;
#else
            const long bound = 2;
#endif
            int plainServed = 0;
            int secureServed = 0;
            for (int i = 0; i < 45; ++i) {
                const std::string answer = ask("127.0.0.1", plain.server.port(), request, bound);
                if (answer.find("HTTP/1.0 200 OK\r\n") == 0 && answer.find(INDEX) != std::string::npos)
                    ++plainServed;
                else
                    ADD_FAILURE() << "plain request " << i << ": " << answer.substr(0, 40);
                // With the times of connect and handshake, for a failure's message.
                const Result r = curl(out, {"--max-time", std::to_string(bound), "-w",
                                            "%{http_code} %{size_download} %{time_connect} %{time_appconnect}",
                                            secure.url("/index.html")});
                if (r.output.rfind("200 " + std::to_string(INDEX.size()) + " ", 0) == 0)
                    ++secureServed;
                else
                    ADD_FAILURE() << "TLS request " << i << ": curl " << r.exit << " " << r.output;
            }
            EXPECT_EQ(45, plainServed);
            EXPECT_EQ(45, secureServed);
        },
        300);
}

// 64 peers fill the lock-out table with locked records (as empty passwords
// under 64 names each do) and fresh peers keep failing once each; a 65th
// peer's guesses over TLS, empty passwords among them, still count: its
// sixth request, with the right password, is refused, while a peer that
// never failed logs in.
TEST(ListenerNamespaceTest, AFullLockOutTableStillLocksTheGuesserOut) {
    service_double::inNamespace(
        [] {
            using service_double::run;
            ASSERT_EQ(0, run({"ip", "link", "add", "vlo0", "type", "veth", "peer", "name", "vlo1"}));
            for (const char* address : {"10.77.0.1/24", "10.77.0.65/24", "10.77.0.66/24"})
                ASSERT_EQ(0, run({"ip", "addr", "add", address, "dev", "vlo0"}));
            ASSERT_EQ(0, run({"ip", "link", "set", "vlo0", "up"}));
            ASSERT_EQ(0, run({"ip", "link", "set", "vlo1", "up"}));
            Site site;
            TempDir out;
            CredentialCache cache;
            tov_shared::InstalledInstance<CredentialCache>::Scope installed(cache);
            for (int peer = 0; peer < 64; ++peer)
                for (int n = 0; n < 64; ++n)
                    for (int i = 0; i < 5; ++i)
                        cache.recordFailure("10.78.0." + std::to_string(peer), "name-" + std::to_string(n));
            Running secure(site.root.path, true, site.certs.path);
            secure.server.handler().set_failed_login_delay(milliseconds(10));
            const std::string url = secure.url("/secure/", "10.77.0.1");
            const char* guesses[] = {"vtest_admin:", "vtest_admin:", "vtest_admin:wrong-1", "vtest_admin:",
                                     "vtest_admin:wrong-2"};
            int fresh = 0;
            for (const char* guess : guesses) {
                EXPECT_EQ("401", curl(out, {"--interface", "10.77.0.65", "-u", guess, url}).output.substr(0, 3))
                    << guess;
                cache.recordFailure("10.79.0." + std::to_string(++fresh), "x");
            }
            const unsigned pauses = secure.server.handler().failed_login_pauses();
            EXPECT_EQ(5u, pauses);
            EXPECT_EQ("401", curl(out, {"--interface", "10.77.0.65", "-u", "vtest_admin:Admin-Pass-3", url})
                                 .output.substr(0, 3));
            EXPECT_EQ("200", curl(out, {"--interface", "10.77.0.66", "-u", "vtest_admin:Admin-Pass-3", url})
                                 .output.substr(0, 3));
        },
        300);
}
