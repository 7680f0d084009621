// The SOCKS4 and SOCKS5 negotiations fed a proxy's replies in pieces;
// nothing but io_exception may leave them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Exceptions.h"
#include "common/SocksProxy.h"

using tov_shared::SocksProxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const SocksProxy::Version version = data[0] & 1 ? SocksProxy::SOCKS5 : SocksProxy::SOCKS4;
    const std::size_t step = 1 + (data[0] >> 1) % 16;
    // An address literal: the machine may resolve its target, and no lookup
    // should run while fuzzing.
    SocksProxy proxy(version, "127.0.0.1", 443, "id", "user", "secret");
    try {
        proxy.start();
        std::string send;
        for (std::size_t at = 1; at < size; at += step) {
            const std::size_t n = std::min(step, size - at);
            if (proxy.feed(reinterpret_cast<const char*>(data + at), n, send)) return 0;
        }
    } catch (const tov_shared::io_exception&) {
    }
    return 0;
}
