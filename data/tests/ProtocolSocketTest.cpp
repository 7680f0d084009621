/*
 * Drives a ProtocolSocket over a real TLS connection to a scripted peer process on loopback. The
 * peer either reports what it received, for comparison with what was sent, or sends frames, bytes,
 * an end of stream or a reset whose effect on the reads is checked. A test starts the peer with
 * one or more named cases, connects, and puts a wrapper over the fixture's socket, which the
 * fixture keeps owning. The calls in a test follow the exchange of its case step by step, so
 * neither side can be reordered alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/HTTPSocketTestSupport.h"
#include "common/tests/TestSupport.h"
#include "data/ProtocolSocket.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;
using testing_support::makeTempDir;
using testing_support::readAll;
using testing_support::runForked;

// Two lower-case digits a byte, high half first: a newline gives 0a. The loop variable is unsigned
// on purpose: as a signed char, 0xfe would shift to a negative index and read before the table.
std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class ProtocolSocketTest : public testing_support::TLSPeerTest {
protected:
    // A connected socket to a fresh peer playing the given case.
    void connectTo(const std::string& peerCase) {
        startPeer({peerCase});
        reconnect();
    }
    // A fresh peer playing one case a connection in order (the last for
    // every later one), not yet connected: one peer for several cases, as
    // its start-up takes seconds on a busy machine.
    void startPeer(const std::vector<std::string>& peerCases) {
        std::vector<std::string> args = {PeerProcess::script("control_peer.py"), "--cert", certs->path("leaf", ".pem"),
                                         "--key", certs->path("leaf", ".key")};
        // The option is repeated in list order, which is the order the connections get the cases:
        // two entries give --case first --case second.
        for (const std::string& peerCase : peerCases) {
            args.push_back("--case");
            args.push_back(peerCase);
        }
        peer = std::make_unique<PeerProcess>(args);
        ASSERT_GT(peer->port, 0);
    }
    // A new connected socket to the peer: its next case.
    void reconnect() {
        // Assigning destroys the previous HTTPSocket, so a wrapper made over it must not be used
        // after this call. That is why the tests that reconnect build a new ProtocolSocket each
        // time.
        socket = std::make_unique<HTTPSocket>(
            URL("https://127.0.0.1:" + std::to_string(peer->port) + "/"), nullptr);
        ASSERT_TRUE(socket->connect());
    }
    // Undone in reverse: the client's end, then the peer process, then the base fixture whose
    // certificate files the peer was started with.
    void TearDown() override {
        socket.reset();
        peer.reset();
        TLSPeerTest::TearDown();
    }

    std::unique_ptr<PeerProcess> peer;
    // Wrappers get only the raw pointer, so this must stay in place for as long as a wrapper is
    // used.
    std::unique_ptr<HTTPSocket> socket;
};

std::string eosMessage(ProtocolSocket& wrapper) {
    try {
        wrapper.readJSON();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<none>";
}

TEST_F(ProtocolSocketTest, OpeningLineThenOneCommandAndOneResponsePerFrame) {
    connectTo("session");
    ProtocolSocket wrapper(socket.get());
    const SessionParams params("c", 443, "d", 444, DeviceID("abc"), "nas", 1000, 2000);
    // The parameters go out as raw bytes with the ending newline added by hand, hence size plus
    // one. The temporary string lives until the whole expression ends, so the pointer is good for
    // the call.
    ASSERT_GT(wrapper.sendBinary(reinterpret_cast<const uint8_t*>((params.toJSON() + "\n").data()),
                                 static_cast<int64_t>(params.toJSON().size() + 1)),
              0);
    std::string answer;
    ASSERT_GT(wrapper.readLine(answer), 0);
    // The peer answers with the line in hex and without its newline.
    EXPECT_EQ("GOT " + hex(params.toJSON()), answer);

    const Command command = wrapper.readCommand();
    EXPECT_EQ(7, command.getRequestID());
    EXPECT_EQ(scNOOP.code, command.getCmd().code);

    const Response response(OK, command.getRequestID());
    wrapper.sendResponse(response);
    const JsonTree report = parseTree(wrapper.readJSON());
    ASSERT_TRUE(report);
    EXPECT_EQ(response.toJSON() + "\n", Json::getString(report.get(), "text", ""));
    // The two defaults differ so that a report lacking both fields fails instead of comparing
    // equal.
    EXPECT_EQ(Json::getInt(report.get(), "plain", -1), Json::getInt(report.get(), "inflated", -2));
    EXPECT_TRUE(Json::getBool(report.get(), "level9", false));
    // The peer closes after its report.
    EXPECT_EQ("Socket EOS", eosMessage(wrapper));
}

// Replies are written over one string kept by the sending thread: a short
// one after a long one, and a long one after it, are each their own text.
TEST_F(ProtocolSocketTest, EachReplyFrameHoldsItsOwnTextWhateverCameBefore) {
    connectTo("replies");
    ProtocolSocket wrapper(socket.get());
    // The text grows with the number of entries, so the count alone sets how long a reply is; the
    // id tells the replies apart.
    const auto listing = [](int entries, int64_t id) {
        std::list<LightResourceInfo> list;
        for (int i = 0; i < entries; ++i)
            list.emplace_back("entry-" + std::to_string(i), "entry-" + std::to_string(i), i % 2 == 0, i, i, "",
                              LightResourceInfo::Properties{}, false, 0, false);
        return Response(OK, id, GetChildrenResponse(list, entries, entries));
    };
    // Long, short, then longer again: bytes left from the 3000 entries would show in the second
    // frame, and the third has to grow past the second.
    const Response replies[] = {listing(3000, 1), Response(EXCEPTION, 2, "short"), listing(40, 3)};
    for (const Response& reply : replies) wrapper.sendResponse(reply);
    // One report covers all three frames, as an array in the order they were sent.
    const JsonTree report = parseTree(wrapper.readJSON());
    ASSERT_TRUE(report);
    ASSERT_EQ(3, Json::arraySize(report.get()));
    for (int i = 0; i < 3; ++i) {
        const JsonNode* frame = Json::arrayItem(report.get(), i);
        const std::string text = replies[i].toJSON() + "\n";
        EXPECT_EQ(static_cast<int64_t>(text.size()), Json::getInt(frame, "plain", -1)) << i;
        // The length alone would miss stale bytes inside a text of the right size; the digest
        // catches them.
        EXPECT_EQ(Utilities::md5Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                  Json::getString(frame, "md5", "")) << i;
        EXPECT_TRUE(Json::getBool(frame, "level9", false)) << i;
    }
}

TEST_F(ProtocolSocketTest, DataChannelHeaderRawBlocksAndShortReads) {
    connectTo("data");
    ProtocolSocket wrapper(socket.get());
    const DataConnectHeader header(START, 5, 10, 34, 1, "text/plain");
    wrapper.sendDataConnectHeader(header);
    std::string line;
    ASSERT_GT(wrapper.readLine(line), 0);
    // Here the newline is part of what the peer echoes, unlike the session line's answer.
    EXPECT_EQ("HEX " + hex(header.toJSON() + "\n"), line);
    // The last two bytes can't occur in UTF-8 text, so they arrive intact only if the block is
    // sent as bytes and not as text.
    const uint8_t raw[] = {1, 2, 3, 0xfe, 0xff};
    EXPECT_EQ(5, wrapper.sendBinary(raw, 5));
    ASSERT_GT(wrapper.readLine(line), 0);
    EXPECT_EQ("RAW 010203feff", line);
    // The peer sends ten digits. This read takes exactly four and leaves six for the reads below.
    const uint8_t* four = wrapper.readBinary(4);
    ASSERT_NE(nullptr, four);
    EXPECT_EQ("0123", std::string(reinterpret_cast<const char*>(four), 4));
    // Starts at a value no read should leave, so a count that was never written fails the check
    // for more than zero.
    int64_t count = -5;
    const uint8_t* some = wrapper.readBinaryUpTo(64, count);
    ASSERT_NE(nullptr, some);
    ASSERT_GT(count, 0);
    std::string rest(reinterpret_cast<const char*>(some), static_cast<size_t>(count));
    // Whatever is left arrives; then the peer closes and a full read fails.
    while (rest.size() < 6) {
        some = wrapper.readBinaryUpTo(64, count);
        ASSERT_NE(nullptr, some);
        rest.append(reinterpret_cast<const char*>(some), static_cast<size_t>(count));
    }
    EXPECT_EQ("456789", rest);
    // The end of the stream is null with a count of exactly zero; a failed read gives a negative
    // count instead.
    EXPECT_EQ(nullptr, wrapper.readBinaryUpTo(64, count));
    EXPECT_EQ(0, count);
    wrapper.close(true, false);
}

// The letter depends on the position in the whole stream, not in the slice: position 3000 gives
// 3000 % 26 = 10, so the second part starts with k. A lost or repeated byte shifts the letters or
// changes the length.
std::string burstBytes(size_t start, size_t count) {
    std::string bytes;
    for (size_t i = start; i < start + count; ++i) bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

// Bytes that arrived with the line are delivered at once, and no read hands
// over more than its buffer holds; the rest waits for the next read.
TEST_F(ProtocolSocketTest, ReadUpToNeverExceedsTheBufferNorWaitsForBytesAlreadyHere) {
    connectTo("burst");
    ProtocolSocket wrapper(socket.get());
    ASSERT_EQ(wrapper.sendBinary(reinterpret_cast<const uint8_t*>("hello\n"), 6), 6);
    std::string line;
    ASSERT_GT(wrapper.readLine(line), 0);
    ASSERT_EQ("READY", line);
    std::string got;
    const auto started = std::chrono::steady_clock::now();
    // At 1000 bytes a read at least three reads are needed, but more are allowed since a read may
    // give less. The cap of 100 keeps tiny pieces from looping on.
    for (int reads = 0; got.size() < 3000 && reads < 100; ++reads) {
        int64_t count = -5;
        const uint8_t* some = wrapper.readBinaryUpTo(1000, count);
        ASSERT_NE(nullptr, some);
        ASSERT_GT(count, 0);
        ASSERT_LE(count, 1000);
        got.append(reinterpret_cast<const char*>(some), static_cast<size_t>(count));
    }
    // The peer sends nothing more until it has the acknowledgement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(burstBytes(0, 3000), got);
    // Releases the last 500 bytes, after which the peer closes.
    ASSERT_EQ(wrapper.sendBinary(reinterpret_cast<const uint8_t*>("ACK\n"), 4), 4);
    got.clear();
    // Reads on to the end of the stream: 500 bytes at up to 64 a read take at least eight reads,
    // then one more gives null.
    for (int reads = 0; reads < 100; ++reads) {
        int64_t count = -5;
        const uint8_t* some = wrapper.readBinaryUpTo(64, count);
        if (!some) {
            EXPECT_EQ(0, count);
            break;
        }
        ASSERT_LE(count, 64);
        got.append(reinterpret_cast<const char*>(some), static_cast<size_t>(count));
    }
    EXPECT_EQ(burstBytes(3000, 500), got);
    wrapper.close(true, false);
}

// A read that fails, unlike the end of the stream, gives no bytes and a
// negative count: the connection reset by the peer, and a socket already
// closed here.
TEST_F(ProtocolSocketTest, AFailedReadUpToGivesNullAndANegativeCount) {
    // One case serves both passes, since the last case is replayed for later connections.
    startPeer({"reset"});
    for (const bool resetByPeer : {true, false}) {
        reconnect();
        ProtocolSocket wrapper(socket.get());
        ASSERT_EQ(wrapper.sendBinary(reinterpret_cast<const uint8_t*>("hello\n"), 6), 6);
        if (!resetByPeer) wrapper.close(false, true);
        // Zero would mean the end of the stream, so the check below passes only if the read itself
        // writes a negative count.
        int64_t count = 0;
        EXPECT_EQ(nullptr, wrapper.readBinaryUpTo(64, count)) << resetByPeer;
        EXPECT_LT(count, 0) << resetByPeer;
    }
}

// readBinary is all or nothing: with ten of twenty bytes received it gives null and no partial
// block, where readBinaryUpTo would hand over what came.
TEST_F(ProtocolSocketTest, ShortBinaryReadGivesNull) {
    connectTo("data");
    ProtocolSocket wrapper(socket.get());
    // The header's content doesn't matter here; the case needs the same line and five raw bytes as
    // above before it sends its digits.
    wrapper.sendDataConnectHeader(DataConnectHeader());
    std::string line;
    ASSERT_GT(wrapper.readLine(line), 0);
    const uint8_t raw[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(5, wrapper.sendBinary(raw, 5));
    ASSERT_GT(wrapper.readLine(line), 0);
    // Ten bytes come before the peer closes.
    EXPECT_EQ(nullptr, wrapper.readBinary(20));
}

TEST_F(ProtocolSocketTest, FramesAtAndOverTheSizeLimit) {
    startPeer({"limit", "over-compressed", "over-plain"});
    reconnect();
    ProtocolSocket atLimit(socket.get());
    // Both lengths 8192: accepted; the plain bytes are what inflation gave.
    const std::string atLimitText = atLimit.readJSON();
    EXPECT_GT(atLimitText.size(), 8000u);
    EXPECT_LE(atLimitText.size(), 8192u);
    // The refusal names the length that is out of range.
    const struct {
        const char* peerCase;
        const char* message;
    } overs[] = {{"over-compressed", "Compressed size, out of range: "},
                 {"over-plain", "Compressed size, out of range: 10"}};
    for (const auto& over : overs) {
        reconnect();
        ProtocolSocket wrapper(socket.get());
        try {
            wrapper.readJSON();
            FAIL() << over.peerCase;
        } catch (const io_exception& e) {
            // Zero means the message begins with the expected text; whatever follows it is left
            // open.
            EXPECT_EQ(0u, std::string(e.what()).find(over.message)) << e.what();
        }
    }
}

TEST_F(ProtocolSocketTest, EndOfStreamInsideHeaderOrBodyIsSocketEos) {
    startPeer({"eos-header", "eos-body"});
    // The same order as in startPeer, as the peer picks the case by connection and the name here
    // only labels a failure.
    for (const char* peerCase : {"eos-header", "eos-body"}) {
        reconnect();
        ProtocolSocket wrapper(socket.get());
        EXPECT_EQ("Socket EOS", eosMessage(wrapper)) << peerCase;
    }
}

TEST_F(ProtocolSocketTest, CredentialsNeverReachTheLog) {
    // The log's path and level are process-wide, so they are changed only in a forked child, which
    // also starts its own peer.
    runForked([&] {
        const std::string dir = makeTempDir();
        ZLog::setCustomLogPath(dir);
        ZLog::init("p", true, false, LOG_TRACE, 2, 1 << 20);
        connectTo("secret");
        ProtocolSocket wrapper(socket.get());
        // The caller must still get the real values; only the log hides them.
        EXPECT_EQ("new-Secret-2", wrapper.readCommand().getPasswordParams().getNewPassword());
        EXPECT_EQ("token-Secret-3", wrapper.readCommand().getResourceParams().getEncToken());
        // Either side of the logging limit: a text of 4096 bytes is logged by its size alone, one
        // of 4095 in full.
        std::string big(4096, 'a');
        wrapper.sendJSON(big);
        wrapper.sendJSON(std::string(4095, 'b'));
        // The lines must be in the file before it is read back.
        ZLog::flush();
        const std::string log = readAll(dir + "/p.0.log");
        EXPECT_NE(std::string::npos, log.find("Json output to  log blocked"));
        // Both values contain this word, so a single search covers the password and the token.
        EXPECT_EQ(std::string::npos, log.find("Secret")) << log;
        EXPECT_NE(std::string::npos, log.find(R"("encToken":"xxxxxxxx")")) << log;
        EXPECT_NE(std::string::npos, log.find("Sending JSON: 4096 bytes"));
        EXPECT_NE(std::string::npos, log.find("Sending JSON: " + std::string(4095, 'b')));
        ZLog::shutdown();
        std::system(("rm -rf '" + dir + "'").c_str());
        // The peer holds the fork's pipes: end it before the child exits.
        socket.reset();
        peer.reset();
    });
}

}  // namespace
}  // namespace tov_shared
