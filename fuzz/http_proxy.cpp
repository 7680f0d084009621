// The CONNECT exchange fed a proxy's answers (407 challenges, Basic and
// Digest, bodies, a closed stream) in pieces; nothing but io_exception may
// leave it, and no request it writes carries a stray line break.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Exceptions.h"
#include "common/HTTPProxy.h"
#include "common/ZLog.h"

using tov_shared::HTTPProxy;

namespace {

// A request has exactly one blank line, at its end.
void checkRequest(const std::string& request) {
    const std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 != request.size()) __builtin_trap();
    for (std::size_t i = 0; i < end; ++i) {
        const bool lineEnd = request[i] == '\r' && request[i + 1] == '\n';
        if (request[i] == '\r' && !lineEnd) __builtin_trap();
        if (request[i] == '\n' && request[i - 1] != '\r') __builtin_trap();
    }
}

}  // namespace

// Silenced: with no consumer every logged line stays in memory, and the
// leak check after each input scans it all.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    HTTPProxy::clearCache();
    const std::size_t step = 1 + data[0] % 32;
    HTTPProxy proxy("proxy.test", 3128, "target.test", 443, "user", "secret");
    checkRequest(proxy.request());
    try {
        std::string send;
        for (std::size_t at = 1; at < size; at += step) {
            const std::size_t n = std::min(step, size - at);
            if (proxy.feed(reinterpret_cast<const char*>(data + at), n, send)) return 0;
            if (!send.empty()) checkRequest(send);
        }
        if (proxy.finish(send)) checkRequest(send);
    } catch (const tov_shared::io_exception&) {
    }
    return 0;
}
