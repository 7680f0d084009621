// Frames of the control and data connections: a received header and body are
// checked and inflated within their limits, and what encode makes decodes to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/CompressedFrame.h"
#include "common/Exceptions.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= CompressedFrame::headerSize) {
        try {
            const CompressedFrame::Header header = CompressedFrame::decodeHeader(data);
            FUZZ_CHECK(header.compressedSize <= CompressedFrame::maxFrameSize);
            FUZZ_CHECK(header.plainSize <= CompressedFrame::maxFrameSize);
            const size_t body = size - CompressedFrame::headerSize;
            if (header.compressedSize <= body) {
                const std::string plain = CompressedFrame::inflate(data + CompressedFrame::headerSize,
                                                                   header.compressedSize, header.plainSize);
                FUZZ_CHECK(plain.size() <= header.plainSize);
            }
        } catch (const io_exception&) {
        }
    }
    if (size <= CompressedFrame::maxFrameSize) {
        uint64_t length = 0;
        std::unique_ptr<uint8_t[]> frame = CompressedFrame::encode(data, size, length);
        FUZZ_CHECK(length >= CompressedFrame::headerSize);
        try {
            const CompressedFrame::Header header = CompressedFrame::decodeHeader(frame.get());
            FUZZ_CHECK(header.plainSize == size);
            FUZZ_CHECK(header.compressedSize == length - CompressedFrame::headerSize);
            const std::string plain = CompressedFrame::inflate(frame.get() + CompressedFrame::headerSize,
                                                               header.compressedSize, header.plainSize);
            FUZZ_CHECK(plain == std::string(reinterpret_cast<const char*>(data), size));
        } catch (const io_exception&) {
            // A frame whose compressed form outgrows the limit a receiver accepts.
        }
    }
    return 0;
}
