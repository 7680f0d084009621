// The compressed frame of the control and data connections: an 8-byte header
// (compressed size, plain size; unsigned 32-bit big-endian each) followed by
// one zlib stream (RFC 1950). Pure codec: no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tov_shared {

struct CompressedFrame {
    static const std::size_t headerSize = 8;
    // Largest size, in either header field, that a received frame may announce.
    static const uint32_t maxFrameSize = 8192;

    struct Header {
        uint32_t compressedSize;
        uint32_t plainSize;
    };

    // Header and body in one buffer, for one write; size in frameLength.
    // Throws io_exception when compression fails.
    static std::unique_ptr<uint8_t[]> encode(const uint8_t* data, uint64_t length,
                                             uint64_t& frameLength);
    // Throws io_exception "Compressed size, out of range: <n>" when a size is
    // above the limit, before anything is allocated for the body.
    static Header decodeHeader(const uint8_t* bytes);
    // Inflates into at most plainSize bytes; throws io_exception
    // "Error during inflation" when the body is not one zlib stream that fits.
    static std::string inflate(const uint8_t* body, uint32_t compressedSize, uint32_t plainSize);
};

}  // namespace tov_shared
