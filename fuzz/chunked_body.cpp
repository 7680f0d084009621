// The chunked body decoder fed the input whole and again cut into pieces
// (the first byte seeds where the cuts fall): every split must give the same
// body, the same end, the same bytes consumed and the same verdict.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/ChunkedBody.h"
#include "common/Exceptions.h"

namespace {

struct Outcome {
    std::string body;
    size_t consumed = 0;
    bool done = false;
    bool refused = false;
    bool operator==(const Outcome& o) const {
        return body == o.body && consumed == o.consumed && done == o.done && refused == o.refused;
    }
};

Outcome decode(const uint8_t* data, size_t size, const std::vector<size_t>& cuts) {
    Outcome out;
    tov_shared::ChunkedBody decoder;
    auto collect = [&out](const uint8_t* bytes, size_t n) { out.body.append(reinterpret_cast<const char*>(bytes), n); };
    size_t from = 0;
    try {
        for (size_t i = 0; i <= cuts.size() && !decoder.done(); ++i) {
            const size_t to = i < cuts.size() ? cuts[i] : size;
            const size_t used = decoder.feed(data + from, to - from, collect);
            FUZZ_CHECK(used <= to - from);
            FUZZ_CHECK(used == to - from || decoder.done());
            out.consumed += used;
            from = to;
        }
    } catch (const tov_shared::io_exception&) {
        out.refused = true;
    }
    out.done = decoder.done();
    if (out.refused) {
        // Where a refusal falls depends on the pieces; only the verdict counts.
        out.body.clear();
        out.consumed = 0;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    ++data;
    --size;
    std::vector<size_t> cuts;
    for (size_t at = 0; at < size && cuts.size() < 64;) {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % 17;
        if (at < size) cuts.push_back(at);
    }
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < size && size <= 4096; ++at) everyByte.push_back(at);
    const Outcome whole = decode(data, size, {});
    FUZZ_CHECK(decode(data, size, cuts) == whole);
    if (size <= 4096) FUZZ_CHECK(decode(data, size, everyByte) == whole);
    return 0;
}
