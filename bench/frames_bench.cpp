// Compressed frame encode and decode throughput for 8 KiB control payloads,
// beside a bare zlib compress2/uncompress loop at the same level (9) measured
// in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/CompressedFrame.h"

using namespace tov_shared;

namespace {

// All four loops work on this many plain bytes, which is what makes their rates comparable.
const std::size_t kPayload = 8 * 1024;

// JSON-like text, compressible the way control responses are.
std::string controlPayload() {
    std::string text;
    int i = 0;
    // Whole records are added until the text reaches at least 8192 bytes, so it usually
    // overshoots.
    while (text.size() < kPayload) {
        text += "{\"name\":\"document-" + std::to_string(i) + ".pdf\",\"size\":" +
                std::to_string(1000 + i * 37) + ",\"modified\":1765700000,\"type\":1},";
        ++i;
    }
    // Cuts to 8191 bytes so that the newline brings the total to exactly 8192. The last record may
    // be cut in the middle, which does no harm because the text is only compressed, never parsed.
    text.resize(kPayload - 1);
    text += "\n";
    return text;
}

void BM_FrameEncode(benchmark::State& state) {
    const std::string payload = controlPayload();
    for (auto _ : state) {
        uint64_t length = 0;
        // The frame is released at the end of each pass, so this row pays for its memory every
        // time, while the zlib row reuses one buffer.
        auto frame = CompressedFrame::encode(reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size(), length);
        benchmark::DoNotOptimize(frame.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void BM_ZlibCompress2(benchmark::State& state) {
    const std::string payload = controlPayload();
    // compressBound gives the worst-case output size, so compress2 cannot run out of room.
    std::vector<Bytef> out(compressBound(payload.size()));
    for (auto _ : state) {
        // In and out parameter: capacity going in, bytes written coming out. It must be reset on
        // each pass, or the next call would see the previous compressed size as its capacity.
        uLongf length = out.size();
        compress2(out.data(), &length, reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 9);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void BM_FrameDecode(benchmark::State& state) {
    const std::string payload = controlPayload();
    uint64_t length = 0;
    // Encoded once outside the loop, so only decoding is timed.
    auto frame = CompressedFrame::encode(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size(), length);
    for (auto _ : state) {
        // Parsing the header is part of the timed work, since inflate takes both sizes from it and
        // the compressed data starts headerSize bytes into the frame.
        const CompressedFrame::Header header = CompressedFrame::decodeHeader(frame.get());
        std::string plain = CompressedFrame::inflate(frame.get() + CompressedFrame::headerSize,
                                                     header.compressedSize, header.plainSize);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void BM_ZlibUncompress(benchmark::State& state) {
    const std::string payload = controlPayload();
    std::vector<Bytef> packed(compressBound(payload.size()));
    uLongf packedLength = packed.size();
    // Afterwards packedLength holds the real compressed size, which uncompress needs as its input
    // length; the vector itself stays at its larger bound.
    compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 9);
    std::vector<Bytef> out(payload.size());
    for (auto _ : state) {
        uLongf length = out.size();
        uncompress(out.data(), &length, packed.data(), packedLength);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plain bytes rather than packed ones, so decode rates are on the same scale as encode
    // rates.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

}  // namespace

BENCHMARK(BM_FrameEncode);
BENCHMARK(BM_ZlibCompress2);
BENCHMARK(BM_FrameDecode);
BENCHMARK(BM_ZlibUncompress);
BENCHMARK_MAIN();
