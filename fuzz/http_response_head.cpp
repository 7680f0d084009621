// The response-head parser fed one input in pieces whose sizes come from the
// input's first byte: every split must parse alike.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Exceptions.h"
#include "common/HTTPResponseHead.h"

using tov_shared::HTTPResponseHead;

namespace {

// The outcome of one parse: done, status, length, chunked, header count, or
// the failure text.
std::string parse(const char* data, std::size_t size, std::size_t step) {
    HTTPResponseHead head;
    try {
        std::size_t consumed = 0;
        for (std::size_t at = 0; at < size; at += consumed) {
            const std::size_t n = std::min(step, size - at);
            if (head.feed(data + at, n, consumed)) {
                return "done " + std::to_string(head.getStatus()) + " " +
                       std::to_string(head.getContentLength()) + " " +
                       std::to_string(head.isChunked()) + " " +
                       std::to_string(head.getHeaders().size()) + " " + std::to_string(at + consumed);
            }
        }
    } catch (const tov_shared::io_exception& e) {
        return e.what();
    }
    return "incomplete";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + data[0] % 16;
    const char* text = reinterpret_cast<const char*>(data + 1);
    if (parse(text, size - 1, size) != parse(text, size - 1, step)) __builtin_trap();
    return 0;
}
