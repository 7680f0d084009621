// The content of an upload as it arrives on a data connection: encrypted
// block headers are refused above the block size or the bytes still
// expected, before anything is allocated; a stream cut inside a block or
// short of a known length fails; what is handed out never exceeds what was
// announced.
//
// Input: one mode byte (bit 0 encrypted, bit 1 size unknown), two bytes of
// announced size (big-endian), one byte of chunk size (how many bytes the
// source hands out per read, at least one), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/Exceptions.h"
#include "data/BlockFraming.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

namespace {

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size, size_t chunk) : data(data), size(size), chunk(chunk) {}
    const uint8_t* read(int64_t& count) override {
        if (offset >= size) {
            count = 0;
            return nullptr;
        }
        const size_t n = std::min(chunk, size - offset);
        const uint8_t* out = data + offset;
        offset += n;
        count = static_cast<int64_t>(n);
        return out;
    }
    size_t consumed() const { return offset; }

private:
    const uint8_t* data;
    size_t size;
    size_t chunk;
    size_t offset = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const bool encrypted = (data[0] & 1) != 0;
    const bool unknown = (data[0] & 2) != 0;
    const int64_t announced = unknown ? -1 : (static_cast<int64_t>(data[1]) << 8 | data[2]);
    const size_t chunk = data[3] == 0 ? 1 : data[3];
    MemorySource source(data + 4, size - 4, chunk);
    UploadReader reader(source, encrypted, announced);
    int64_t total = 0;
    bool clean = false;
    try {
        UploadReader::Block block;
        while (reader.next(block)) {
            FUZZ_CHECK(block.length >= 0 && block.length <= kBlockMaxPayload);
            if (!encrypted) FUZZ_CHECK(block.length > 0);
            total += block.length;
            if (!unknown) FUZZ_CHECK(total <= announced);
        }
        clean = true;
    } catch (const spool_exception&) {
    }
    FUZZ_CHECK(total == reader.getReceived());
    FUZZ_CHECK(source.consumed() <= size - 4);
    if (clean && !unknown) FUZZ_CHECK(total == announced);
    // A plain stream of unknown size is every byte that arrived.
    if (clean && unknown && !encrypted) FUZZ_CHECK(total == static_cast<int64_t>(size - 4));
    return 0;
}
