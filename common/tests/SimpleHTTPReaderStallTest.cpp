// The plain-HTTP reader against peers on loopback that go silent: after the
// accept, inside the head, inside the body, or without reading a request
// that does not fit in the socket's buffers. Each exchange ends with false
// once the peer has been silent for the time-out. The peer holds its side
// open until the reader is done or a generous bound has passed; it then
// closes, so a reader that does not time out still ends and the test shows
// that it did not end in time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/SimpleHTTPReader.h"
#include "common/URL.h"

namespace tov_shared {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const milliseconds kTimeout(1000);
// What a loaded machine may add to the time-out before the reader gives up.
const milliseconds kMargin(4000);
// How long a peer stays silent at most: the reader that ignores its
// time-out is set free by the close after this.
const milliseconds kHold(kTimeout + kMargin + milliseconds(2000));

// One connection on a loopback port: reads the request (unless told not
// to), sends the prefix, then stays silent until released or kHold passed.
class SilentPeer {
public:
    SilentPeer(std::string prefix, bool readsRequest) : prefix(std::move(prefix)), readsRequest(readsRequest) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!readsRequest) {
            // A small window: the request fills it and the reader's writes wait.
            const int small = 4096;
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~SilentPeer() {
        released = true;
        worker.join();
        ::close(listener);
    }
    void release() { released = true; }

    int port = -1;

private:
    // Waits on fd for events at most until the hold ends or the peer is released.
    bool waitFor(int fd, short events, steady_clock::time_point end) {
        while (!released && steady_clock::now() < end) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void serve() {
        const auto end = steady_clock::now() + kHold;
        if (port < 0 || !waitFor(listener, POLLIN, end)) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (readsRequest) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && waitFor(fd, POLLIN, end)) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
        }
        if (!prefix.empty()) ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL);
        while (!released && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
        ::close(fd);
    }

    const std::string prefix;
    const bool readsRequest;
    int listener = -1;
    std::atomic<bool> released{false};
    std::thread worker;
};

struct StallCase {
    const char* name;
    std::string sent;       // what the peer sends before it goes silent
    bool readsRequest;      // false: the peer never reads
    std::string body;       // the request's body (a POST when not empty)
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class SimpleReaderStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(SimpleReaderStallTest, EndsWithFalseWithinTheTimeout) {
    const StallCase& c = GetParam();
    SilentPeer peer(c.sent, c.readsRequest);
    ASSERT_GT(peer.port, 0);
    SimpleHTTPReader reader(URL("http://127.0.0.1:" + std::to_string(peer.port) + "/desc.xml"), {}, c.body);
    reader.setTimeout(kTimeout.count());
    const auto begun = steady_clock::now();
    std::future<bool> result = std::async(std::launch::async, [&] { return reader.read(""); });
    const bool ended = result.wait_for(kTimeout + kMargin) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - begun);
    peer.release();
    EXPECT_TRUE(ended) << "still reading after " << took.count() << " ms";
    EXPECT_FALSE(result.get());
}

const StallCase kStallCases[] = {
    {"SilentAfterAccept", "", true, ""},
    {"StallInsideTheStatusLine", "HTTP/1.1 200", true, ""},
    {"StallInsideTheHead", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", true, ""},
    {"StallInsideTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<root>", true, ""},
    {"StallInsideABodyOfNoLength", "HTTP/1.1 200 OK\r\n\r\n<root>", true, ""},
    // A request far larger than both sockets' buffers: the write waits.
    {"PeerThatDoesNotRead", "", false, std::string(16 << 20, 'x')},
};

INSTANTIATE_TEST_SUITE_P(Peers, SimpleReaderStallTest, ::testing::ValuesIn(kStallCases),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tov_shared
