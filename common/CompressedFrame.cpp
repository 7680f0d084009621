/*
 * Packs data into a frame of two sizes and a zlib stream, and unpacks one in two steps. A receiver
 * passes the first headerSize bytes to decodeHeader, then hands the compressedSize bytes that
 * follow to inflate together with both sizes.
 */
#include "CompressedFrame.h"

#include <zlib.h>

#include "Exceptions.h"
#include "Utilities.h"

namespace tov_shared {

namespace {
void putBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}
uint32_t getBigEndian32(const uint8_t* in) {
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}
}  // namespace

std::unique_ptr<uint8_t[]> CompressedFrame::encode(const uint8_t* data, uint64_t length,
                                                   uint64_t& frameLength) {
    uint64_t compressed = 0;
    std::unique_ptr<uint8_t[]> frame(Utilities::zlibCompress(data, length, compressed, true));
    // The sizes go over the first eight bytes of the buffer, so zlibCompress must leave them free
    // ahead of the stream, and compressed must count the stream alone.
    putBigEndian32(frame.get(), static_cast<uint32_t>(compressed));
    putBigEndian32(frame.get() + 4, static_cast<uint32_t>(length));
    frameLength = compressed + headerSize;
    return frame;
}

CompressedFrame::Header CompressedFrame::decodeHeader(const uint8_t* bytes) {
    Header header{getBigEndian32(bytes), getBigEndian32(bytes + 4)};
    // Either length over the limit gets the one refusal, which names the
    // compressed length.
    if (header.compressedSize > maxFrameSize || header.plainSize > maxFrameSize)
        throw io_exception("Compressed size, out of range: " + std::to_string(header.compressedSize));
    return header;
}

std::string CompressedFrame::inflate(const uint8_t* body, uint32_t compressedSize, uint32_t plainSize) {
    std::unique_ptr<uint8_t[]> plain(new uint8_t[plainSize + 1]);
    // Goes in as the capacity and comes back as the length produced, so a stream shorter than
    // plainSize yields a shorter string, while one that needs more room fails.
    uLongf produced = plainSize;
    int rc = ::uncompress(plain.get(), &produced, body, compressedSize);
    if (rc != Z_OK) throw io_exception("Error during inflation");
    return std::string(reinterpret_cast<const char*>(plain.get()), produced);
}

}  // namespace tov_shared
