// The content layout of a data connection. Encrypted content is a sequence
// of blocks: the ciphertext length n as 8 bytes big-endian, the 16-byte GCM
// tag, then n bytes of ciphertext (as long as the plain text, at most
// 131072). Plain content is the raw bytes. There is no end marker: the
// receiver knows the length from the header frames, or reads until the
// stream ends.
//
// UploadReader cuts the incoming content into blocks and never touches a
// socket: it pulls bytes from a ByteSource. A block header is checked before
// anything is allocated for its block; a stream that ends or fails inside a
// block, or before a known length has arrived, is a failure.
#pragma once

#include <cstdint>
#include <vector>

namespace tov_shared {

constexpr int64_t kBlockHeaderSize = 24;
constexpr int64_t kBlockTagSize = 16;
constexpr int64_t kBlockMaxPayload = 131072;

void writeBlockHeader(uint8_t out[kBlockHeaderSize], uint64_t length, const uint8_t tag[kBlockTagSize]);

// The ciphertext length of a block header; remaining is the number of plain
// bytes still expected (negative: unknown). Throws spool_exception for a
// length above the block size or above remaining.
int64_t parseBlockHeader(const uint8_t in[kBlockHeaderSize], int64_t remaining, uint8_t tag[kBlockTagSize]);

// Where an upload's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // What has arrived, at least one byte, valid until the next call; count
    // gets its length. count 0 (and null) at a clean end of stream. Throws
    // for a failed read (reset, time-out).
    virtual const uint8_t* read(int64_t& count) = 0;
};

class UploadReader {
public:
    struct Block {
        const uint8_t* data = nullptr;  // valid until the next call
        int64_t length = 0;
        uint8_t tag[kBlockTagSize] = {};  // encrypted blocks
    };

    // expected: the plain bytes announced, negative when unknown.
    UploadReader(ByteSource& source, bool encrypted, int64_t expected);

    // The next block; false at the end: every announced byte has arrived, or
    // (size unknown) the stream ended cleanly between blocks. Throws
    // spool_exception "Error reading data from socket" for a stream that ends
    // short, the source's exception for a failed read, and
    // parseBlockHeader's for a refused header.
    bool next(Block& block);

    int64_t getRemaining() const { return remaining; }
    // Plain bytes handed out so far.
    int64_t getReceived() const { return received; }
    // The stream has ended (clean end seen).
    bool isEnded() const { return ended; }

private:
    // Exactly n bytes into buffer; false at a clean end before the first
    // byte when atBoundary, else spool_exception.
    bool readExact(int64_t n, bool atBoundary);

    ByteSource& source;
    const bool encrypted;
    int64_t remaining;
    int64_t received = 0;
    bool ended = false;
    const uint8_t* pending = nullptr;  // bytes of the source not yet taken
    int64_t pendingCount = 0;
    std::vector<uint8_t> buffer;
};

}  // namespace tov_shared
