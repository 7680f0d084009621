#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

#include "HTTPSocketTestSupport.h"
#include "common/CompressedFrame.h"
#include "common/Exceptions.h"
#include "common/HTTPSocket.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;

class FrameTest : public testing_support::TLSPeerTest {
protected:
    std::unique_ptr<PeerProcess> startPeer(const std::string& frameCase) {
        auto peer = std::make_unique<PeerProcess>(std::vector<std::string>{
            PeerProcess::script("frame_server.py"), "--cert", certs->path("leaf", ".pem"), "--key",
            certs->path("leaf", ".key"), "--case", frameCase});
        EXPECT_GT(peer->port, 0);
        return peer;
    }
    static URL urlFor(int port) { return URL("https://127.0.0.1:" + std::to_string(port) + "/"); }
};

struct ReadCase {
    const char* peerCase;
    std::vector<std::string> payloads;  // frames expected in order
    const char* error;                  // expected io_exception text after them, or null
    bool endsUnframed;                  // a final read returns -1 with an empty text
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.peerCase; }

class FrameReadTest : public FrameTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FrameReadTest, ReadsFramesAsSent) {
    const ReadCase& c = GetParam();
    auto peer = startPeer(c.peerCase);
    HTTPSocket socket(urlFor(peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    for (const std::string& expected : c.payloads) {
        std::string text;
        const int64_t n = socket.readCompressed(text);
        EXPECT_GT(n, 8);
        EXPECT_EQ(text, expected);
    }
    if (c.error) {
        std::string text = "stale";
        try {
            socket.readCompressed(text);
            FAIL() << "no exception";
        } catch (const io_exception& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    if (c.endsUnframed) {
        std::string text = "stale";
        EXPECT_EQ(socket.readCompressed(text), -1);
        EXPECT_EQ(text, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReadTest,
    ::testing::Values(ReadCase{"abc", {"abc"}, nullptr, false},
                      ReadCase{"two-in-one", {"first\n", "second\n"}, nullptr, false},
                      ReadCase{"split", {"split payload"}, nullptr, false},
                      ReadCase{"shorter", {std::string(60, 'y')}, nullptr, false},
                      ReadCase{"plain-over", {}, "Compressed size, out of range: 9", false},
                      ReadCase{"top-bit", {}, "Compressed size, out of range: 2147483664", false},
                      ReadCase{"longer", {}, "Error during inflation", false},
                      ReadCase{"zero-body", {}, "Error during inflation", false},
                      ReadCase{"corrupt", {}, "Error during inflation", false},
                      ReadCase{"truncated-header", {}, nullptr, true},
                      ReadCase{"truncated-body", {}, nullptr, true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        std::string name = info.param.peerCase;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

TEST_F(FrameTest, FrameAtTheLimitIsRead) {
    auto peer = startPeer("limit");
    HTTPSocket socket(urlFor(peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    std::string text;
    EXPECT_EQ(socket.readCompressed(text), 8 + 8192);
    // Compressed size 8192 announced with plain size 8192; the body holds a
    // little less, which is accepted.
    EXPECT_GT(text.size(), 8000u);
    EXPECT_LE(text.size(), 8192u);
}

TEST_F(FrameTest, FrameArrivingWithPrecedingLineIsKept) {
    auto peer = startPeer("line-then-frame");
    HTTPSocket socket(urlFor(peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    std::string first, frame;
    EXPECT_EQ(socket.readLine(first), 8);
    EXPECT_EQ(first, "HELLO 1\r");
    EXPECT_GT(socket.readCompressed(frame), 8);
    EXPECT_EQ(frame, "after line\n");
}

TEST_F(FrameTest, PeerDecodesWrittenFramesWithItsOwnZlib) {
    for (const std::string& payload : {std::string("abc"), std::string(100000, 'q'),
                                       std::string("{\"cmd\":\"LIST\"}\n")}) {
        auto peer = startPeer("decode");
        HTTPSocket socket(urlFor(peer->port), nullptr);
        ASSERT_TRUE(socket.connect());
        const int64_t written = socket.writeCompressed(payload);
        std::string answer;
        ASSERT_GT(socket.readLine(answer), 0);
        unsigned plain = 0, compressed = 0;
        char hex[8];
        ASSERT_EQ(std::sscanf(answer.c_str(), "%u %u %1s", &plain, &compressed, hex) >= 2, true);
        EXPECT_EQ(plain, payload.size());
        EXPECT_EQ(written, int64_t(compressed) + 8);
        std::string expectedHex;
        static const char digits[] = "0123456789abcdef";
        for (unsigned char ch : payload) {
            expectedHex += digits[ch >> 4];
            expectedHex += digits[ch & 15];
        }
        EXPECT_EQ(answer.substr(answer.rfind(' ') + 1), expectedHex);
    }
}

// Runs reads on a second thread; past a generous bound the socket is closed
// under them, so a read that would wait forever fails the test, not hangs it.
template <class Reads>
bool endWithin(HTTPSocket& socket, Reads&& reads) {
    auto done = std::async(std::launch::async, std::forward<Reads>(reads));
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    socket.close(true);
    done.wait();
    return false;
}

// The peer closes TCP without a TLS close notification inside a frame's body:
// every later read answers the end at once, the bytes left buffered first.
TEST_F(FrameTest, ReadsAfterAnEndWithoutCloseNotifyAnswerAtOnce) {
    auto peer = startPeer("truncated-body");
    HTTPSocket socket(urlFor(peer->port), nullptr);
    ASSERT_TRUE(socket.connect());
    const bool answered = endWithin(socket, [&] {
        std::string text = "stale";
        EXPECT_EQ(socket.readCompressed(text), -1);
        EXPECT_EQ(text, "");
        // Header taken; 4 of the body's bytes stay buffered, too few for a header.
        EXPECT_EQ(socket.readCompressed(text), -1);
        EXPECT_EQ(socket.readLine(text), 4);
        EXPECT_EQ(socket.readLine(text), 0);
        EXPECT_EQ(text, "");
        EXPECT_EQ(socket.readAvailable(100), 0);
        EXPECT_EQ(socket.readBinary(10, false, 0), 0);
        EXPECT_EQ(socket.readCompressed(text), -1);
    });
    EXPECT_TRUE(answered) << "a read waited on the socket past the end of the stream";
}

TEST_F(FrameTest, WritesOnUnconnectedObjects) {
    HTTPSocket fresh(URL("https://127.0.0.1:1/"), nullptr);
    EXPECT_THROW(fresh.writeCompressed("abc"), io_exception);  // never ran: not idle
    auto peer = startPeer("abc");
    HTTPSocket closed(urlFor(peer->port), nullptr);
    ASSERT_TRUE(closed.connect());
    closed.close(true);
    EXPECT_EQ(closed.writeCompressed("abc"), -1);
    std::string text;
    EXPECT_EQ(closed.readCompressed(text), -1);
}

TEST(CompressedFrameCodecTest, EncodesHeaderBigEndianAndOneZlibStream) {
    uint64_t frameLength = 0;
    auto frame = CompressedFrame::encode(reinterpret_cast<const uint8_t*>("abc"), 3, frameLength);
    const uint32_t compressed = (uint32_t(frame[0]) << 24) | (uint32_t(frame[1]) << 16) |
                                (uint32_t(frame[2]) << 8) | frame[3];
    EXPECT_EQ(frameLength, compressed + 8u);
    EXPECT_EQ(frame[4], 0);
    EXPECT_EQ(frame[5], 0);
    EXPECT_EQ(frame[6], 0);
    EXPECT_EQ(frame[7], 3);
    char out[8] = {0};
    uLongf outLength = sizeof(out);
    ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(out), &outLength, frame.get() + 8, compressed), Z_OK);
    EXPECT_EQ(std::string(out, outLength), "abc");
}

}  // namespace
}  // namespace tov_shared
