// The upload block layout: headers written and parsed, refused before any
// allocation when they announce more than a block or more than is still
// expected; streams cut into blocks whatever the sizes the connection
// delivers, and every kind of short or cut stream refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "data/BlockFraming.h"

using namespace tov_shared;

namespace {

// Delivers a byte vector in pieces of at most chunk bytes, so a test decides where the reader's
// input is split. Each returned pointer points into this object's own vector, which therefore has
// to outlive the reader's use of it. The end is a count of 0 with a null pointer.
class Chunks : public ByteSource {
public:
    Chunks(std::vector<uint8_t> bytes, size_t chunk) : bytes(std::move(bytes)), chunk(chunk) {}
    const uint8_t* read(int64_t& count) override {
        // Tested before a piece is handed out, so the failure comes at the first read that starts
        // at or after failAt; a piece that begins earlier is still delivered whole, even across
        // that offset.
        if (failAt >= 0 && offset >= static_cast<size_t>(failAt)) throw io_exception("connection reset");
        if (offset >= bytes.size()) {
            count = 0;
            return nullptr;
        }
        const size_t n = std::min(chunk, bytes.size() - offset);
        count = static_cast<int64_t>(n);
        offset += n;
        // offset has already moved past this piece, hence the step back by n.
        return bytes.data() + offset - n;
    }
    std::vector<uint8_t> bytes;
    size_t chunk;
    size_t offset = 0;
    int64_t failAt = -1;
};

// The payload is plain filler and the tag a constant: these tests look at how the stream is cut,
// and nothing here decrypts. With n = 0 only a header is appended.
void appendBlock(std::vector<uint8_t>& out, uint64_t n, uint8_t fill) {
    uint8_t tag[kBlockTagSize];
    std::memset(tag, 0x5A, sizeof(tag));
    uint8_t header[kBlockHeaderSize];
    writeBlockHeader(header, n, tag);
    out.insert(out.end(), header, header + kBlockHeaderSize);
    out.insert(out.end(), n, fill);
}

// The block lengths read, or the failure's text.
std::string readAll(ByteSource& source, bool encrypted, int64_t expected) {
    UploadReader reader(source, encrypted, expected);
    std::string out;
    try {
        // Lengths gathered before an exception stay in the text, so a result such as "100 failed:
        // ..." also shows which blocks came out before the failure.
        UploadReader::Block block;
        while (reader.next(block)) out += std::to_string(block.length) + " ";
        out += "end";
    } catch (const std::exception& e) {
        out += std::string("failed: ") + e.what();
    }
    return out;
}

TEST(BlockFraming, HeaderRoundTripsBigEndian) {
    uint8_t tag[kBlockTagSize];
    for (int i = 0; i < kBlockTagSize; ++i) tag[i] = static_cast<uint8_t>(i);
    uint8_t header[kBlockHeaderSize];
    writeBlockHeader(header, 131072, tag);
    // 131072 is 2 * 65536, so in big-endian order the sixth of the eight length bytes is 2 and the
    // others are 0.
    const uint8_t expectLength[8] = {0, 0, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(header, expectLength, 8));
    uint8_t parsed[kBlockTagSize];
    EXPECT_EQ(131072, parseBlockHeader(header, -1, parsed));
    EXPECT_EQ(0, std::memcmp(tag, parsed, kBlockTagSize));
}

TEST(BlockFraming, OversizedHeadersAreRefused) {
    const uint8_t tag[kBlockTagSize] = {};
    uint8_t header[kBlockHeaderSize];
    uint8_t parsed[kBlockTagSize];
    // A remaining of -1 means the total is unknown, which leaves only the block limit of 131072.
    // The two huge lengths would turn negative as signed numbers and slip under a signed upper
    // bound. A length equal to remaining is accepted, 0 of 0 included.
    struct Case {
        uint64_t length;
        int64_t remaining;
        bool refused;
    } cases[] = {
        {131072, -1, false}, {131073, -1, true}, {~0ull, -1, true}, {0x8000000000000000ull, 1ll << 40, true},
        {100, 100, false},   {101, 100, true},   {0, 0, false},
    };
    for (const Case& c : cases) {
        writeBlockHeader(header, c.length, tag);
        if (c.refused) {
            EXPECT_THROW(parseBlockHeader(header, c.remaining, parsed), spool_exception) << c.length;
        } else {
            EXPECT_EQ(static_cast<int64_t>(c.length), parseBlockHeader(header, c.remaining, parsed));
        }
    }
}

TEST(BlockFraming, StreamsAreCutIntoBlocksWhateverTheDeliveredSizes) {
    std::vector<uint8_t> encrypted;
    appendBlock(encrypted, 131072, 1);
    appendBlock(encrypted, 131072, 2);
    appendBlock(encrypted, 37856, 3);
    const std::vector<uint8_t> plain(300000, 7);
    // The first size delivers everything at once. With 24, the second header starts at byte
    // 131096, 8 bytes into a piece, so it arrives in two parts; 7000 makes pieces straddle payload
    // and header.
    for (size_t chunk : {size_t(1) << 20, size_t(24), size_t(7000)}) {
        Chunks e(encrypted, chunk);
        EXPECT_EQ("131072 131072 37856 end", readAll(e, true, 300000)) << chunk;
        Chunks u(encrypted, chunk);
        EXPECT_EQ("131072 131072 37856 end", readAll(u, true, -1)) << chunk;
        Chunks p(plain, chunk);
        // Only the clean end is checked for the plain stream, not how its 300000 bytes were
        // divided.
        const std::string blocks = readAll(p, false, 300000);
        EXPECT_EQ("end", blocks.substr(blocks.size() - 3)) << chunk;
    }
    std::vector<uint8_t> small;
    appendBlock(small, 3, 1);
    appendBlock(small, 0, 0);
    appendBlock(small, 2, 1);
    // One byte per read splits every header, and the empty middle block must come out as a 0
    // without ending the stream.
    Chunks bytewise(small, 1);
    EXPECT_EQ("3 0 2 end", readAll(bytewise, true, 5));
}

TEST(BlockFraming, ShortAndCutStreamsFail) {
    std::vector<uint8_t> two;
    appendBlock(two, 100, 1);
    appendBlock(two, 50, 2);
    const std::string shortRead = "failed: Error reading data from socket";
    // The first block fills bytes 0 to 123, the second header 124 to 147 and its ciphertext 148 to
    // 197. A cut at 124 looks complete unless 150 bytes are expected. A plain stream has no
    // framing, so 60 bytes pass when the total is unknown.
    struct Case {
        const char* name;
        size_t keep;  // bytes of the stream delivered before a clean end
        bool encrypted;
        int64_t expected;
        std::string result;
    } cases[] = {
        {"whole, known", two.size(), true, 150, "100 50 end"},
        {"whole, unknown", two.size(), true, -1, "100 50 end"},
        {"inside the second header, unknown", 124 + 10, true, -1, "100 " + shortRead},
        {"inside the second ciphertext, unknown", 124 + 24 + 10, true, -1, "100 " + shortRead},
        {"on the boundary, known", 124, true, 150, "100 " + shortRead},
        {"more announced than expected", two.size(), true, 120,
         "100 failed: Encrypted block refused, length 50 above the 20 bytes still expected"},
        {"plain short, known", 60, false, 150, "60 " + shortRead},
        {"plain cut, unknown", 60, false, -1, "60 end"},
    };
    for (const Case& c : cases) {
        Chunks source(std::vector<uint8_t>(two.begin(), two.begin() + static_cast<long>(c.keep)), 4096);
        EXPECT_EQ(c.result, readAll(source, c.encrypted, c.expected)) << c.name;
    }
    Chunks reset(two, 30);
    // Pieces start at 0, 30 and 60, so the third read throws while the first block is still
    // incomplete, and no length precedes the error.
    reset.failAt = 60;
    EXPECT_EQ("failed: connection reset", readAll(reset, true, -1));
}

}  // namespace
