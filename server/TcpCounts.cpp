/*
 * Reads a socket's receive counters with one TCP_INFO call and copies two of them out.
 */
#include "server/TcpCounts.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace http {
namespace server {

bool read_tcp_counts(int fd, TcpCounts& counts) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // An older kernel fills in a shorter structure and says so in length; the byte count must lie
    // wholly within it.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) return false;
    counts.bytes_received = info.tcpi_bytes_received;
    counts.since_last_data = std::chrono::milliseconds(info.tcpi_last_data_recv);
    return true;
}

}  // namespace server
}  // namespace http
