// What the kernel counts of one TCP socket's receiving side. Apart from
// Connection.cpp because the kernel's own tcp_info (which carries the byte
// count) and the C library's cannot share a translation unit.
#pragma once

#include <chrono>
#include <cstdint>

namespace http {
namespace server {

struct TcpCounts {
    uint64_t bytes_received = 0;                // since the connection was made
    std::chrono::milliseconds since_last_data{0};  // in the kernel's clock (a few ms coarse)
};

// False when the kernel cannot tell (not a TCP socket, too old a kernel).
bool read_tcp_counts(int fd, TcpCounts& counts);

}  // namespace server
}  // namespace http
