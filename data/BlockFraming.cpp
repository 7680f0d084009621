/*
 * Moves content between raw bytes and framed blocks. The two header functions write and check the
 * 24 bytes in front of an encrypted block, and the reader turns source chunks of whatever size
 * into blocks. What a chunk holds beyond the current request stays in pending and is used up
 * before the source is read again, because that read invalidates it. Encrypted payloads are
 * gathered in buffer.
 */
#include "data/BlockFraming.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/Exceptions.h"

namespace tov_shared {

namespace {
const char* const kShortRead = "Error reading data from socket";
}

void writeBlockHeader(uint8_t out[kBlockHeaderSize], uint64_t length, const uint8_t tag[kBlockTagSize]) {
    // The lowest byte goes last: 300 (0x012C) puts 0x2C in out[7], 0x01 in out[6] and zeros before
    // them.
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(length & 0xFF);
        length >>= 8;
    }
    std::memcpy(out + 8, tag, kBlockTagSize);
}

int64_t parseBlockHeader(const uint8_t in[kBlockHeaderSize], int64_t remaining, uint8_t tag[kBlockTagSize]) {
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | in[i];
    // Compared unsigned, so a length with its top bit set is refused here instead of turning
    // negative in the cast below.
    if (length > static_cast<uint64_t>(kBlockMaxPayload))
        throw spool_exception("Encrypted block refused, length " + std::to_string(length) + " above " +
                              std::to_string(kBlockMaxPayload));
    if (remaining >= 0 && length > static_cast<uint64_t>(remaining))
        throw spool_exception("Encrypted block refused, length " + std::to_string(length) + " above the " +
                              std::to_string(remaining) + " bytes still expected");
    std::memcpy(tag, in + 8, kBlockTagSize);
    return static_cast<int64_t>(length);
}

UploadReader::UploadReader(ByteSource& source, bool encrypted, int64_t expected)
    : source(source), encrypted(encrypted), remaining(expected < 0 ? -1 : expected) {}

bool UploadReader::readExact(int64_t n, bool atBoundary) {
    if (static_cast<int64_t>(buffer.size()) < n) buffer.resize(static_cast<size_t>(n));
    int64_t have = 0;
    while (have < n) {
        if (pendingCount == 0) {
            if (ended) throw spool_exception(kShortRead);
            int64_t count = 0;
            const uint8_t* data = source.read(count);
            if (!data || count <= 0) {
                ended = true;
                // An end is clean only before the first byte of a header; after 10 of its 24 bytes
                // it is a failure.
                if (have == 0 && atBoundary) return false;
                throw spool_exception(kShortRead);
            }
            pending = data;
            pendingCount = count;
        }
        const int64_t take = std::min(n - have, pendingCount);
        std::memcpy(buffer.data() + have, pending, static_cast<size_t>(take));
        pending += take;
        pendingCount -= take;
        have += take;
    }
    return true;
}

bool UploadReader::next(Block& block) {
    if (remaining == 0) return false;
    const bool unknown = remaining < 0;
    if (encrypted) {
        // With a known size bytes are still owed here, so an end before the header throws as well.
        if (!readExact(kBlockHeaderSize, unknown)) return false;
        const int64_t length = parseBlockHeader(buffer.data(), remaining, block.tag);
        // The payload overwrites the header in buffer, so length and tag must be taken out first.
        // A zero length reads nothing and still yields a block.
        if (length > 0 && !readExact(length, false)) throw spool_exception(kShortRead);
        block.data = buffer.data();
        block.length = length;
    } else {
        // With 200000 bytes remaining and all of them pending, the blocks are 131072 and 68928
        // bytes; a smaller chunk gives a smaller block.
        const int64_t want = unknown ? kBlockMaxPayload : std::min(remaining, kBlockMaxPayload);
        if (pendingCount == 0) {
            if (ended) {
                if (unknown) return false;
                throw spool_exception(kShortRead);
            }
            int64_t count = 0;
            const uint8_t* data = source.read(count);
            if (!data || count <= 0) {
                ended = true;
                if (unknown) return false;
                throw spool_exception(kShortRead);
            }
            pending = data;
            pendingCount = count;
        }
        // Plain blocks pass straight from the source's bytes.
        const int64_t take = std::min(want, pendingCount);
        block.data = pending;
        block.length = take;
        pending += take;
        pendingCount -= take;
    }
    // An unknown size stays at -1. A known one cannot fall below zero, since both branches limit
    // the length to remaining.
    if (!unknown) remaining -= block.length;
    received += block.length;
    return true;
}

}  // namespace tov_shared
