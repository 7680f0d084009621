/*
 * Works on dotted IPv4 texts and on the machine's network interfaces, mostly by splitting a text
 * at its dots and converting the parts to numbers. parseIPv4 is the base of ipToInt, isInSubnet,
 * maskToCidr and the last step of resolveHost, while the private and multicast checks split the
 * text themselves. getAdapters starts from the filtered list of getInterfaces and asks the kernel
 * for a hardware address per entry. getInterfaces and resolveHost take the same non-recursive
 * mutex, so neither may be called by a thread that already holds it.
 */
#include "common/Interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <cstdio>
#include <cstring>

#include "common/ZLog.h"

// Log lines of this unit carry the same source name in both programs.
#define IFACE_LOG(level)                                  \
    if (!::tov_shared::ZLog::isEnabled(level)) {          \
    } else                                                \
        ::tov_shared::ZLog("src/Interface", __LINE__, std::string()).get(level)

namespace tov_shared {

std::mutex Interface::mtx;
const std::string Interface::LOOPBACK = "127.0.0.1";

namespace {

// Splits at every '.', keeping empty parts; nothing is trimmed.
std::vector<std::string> splitDots(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type dot = text.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Optional sign and decimal digits only, within 32 bits.
bool toInt32(const std::string& part, int32_t& value) {
    // lexical_cast throws for an empty part, a space or a number outside 32 bits; turning that
    // into false lets callers treat malformed text as an ordinary answer.
    try {
        value = boost::lexical_cast<int32_t>(part);
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

class SocketCloser {
public:
    explicit SocketCloser(int fd) : fd_(fd) {}
    ~SocketCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int fd_;
};

class IfAddrsList {
public:
    IfAddrsList() {
        // A failed call leaves no list to read or free, so the pointer is forced to null: callers
        // then loop over nothing and the destructor skips freeifaddrs.
        if (::getifaddrs(&list_) != 0) list_ = nullptr;
    }
    ~IfAddrsList() {
        if (list_) ::freeifaddrs(list_);
    }
    IfAddrsList(const IfAddrsList&) = delete;
    IfAddrsList& operator=(const IfAddrsList&) = delete;
    const ifaddrs* get() const { return list_; }

private:
    ifaddrs* list_ = nullptr;
};

bool numericHost(const sockaddr* addr, std::string& out) {
    if (!addr || addr->sa_family != AF_INET) return false;
    char host[NI_MAXHOST];
    if (::getnameinfo(addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
        return false;
    out = host;
    return true;
}

std::string hardwareAddress(const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    SocketCloser closer(fd);
    ifreq req;
    std::memset(&req, 0, sizeof(req));
    // A name that fills the whole field is refused, because the zeroed request must keep at least
    // one zero byte after the copied name.
    if (name.size() >= sizeof(req.ifr_name)) return std::string();
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) return std::string();
    const unsigned char* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    // Six two-digit pairs and five dashes make 17 characters, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

// Counts from the top bit and stops at the first zero: 0xF0 gives 4, and so does 0xF5, whose lower
// ones are not reached.
int leadingOnes(unsigned char byte) {
    int count = 0;
    for (int bit = 7; bit >= 0 && (byte & (1u << bit)); --bit) ++count;
    return count;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const NetworkInterface& nic) {
    return os << "nic: name=" << nic.getName() << ", IP=" << nic.getIP() << ", mask=" << nic.getMask();
}

std::ostream& operator<<(std::ostream& os, const NetworkAdapter& adapter) {
    return os << "nic: mac=" << adapter.getMac() << ", IP=" << adapter.getIP()
              << ", gateway=" << adapter.getGateway() << ", mask=" << adapter.getMask();
}

bool NetworkAdapter::isInSubnet(const std::string& address) const {
    if (!isValid()) return false;
    uint32_t addr = Interface::ipToInt(address);
    uint32_t mask = Interface::ipToInt(mask_);
    uint32_t network = Interface::ipToInt(ip_) & mask;
    uint32_t broadcast = network | ~mask;
    return addr >= network && addr <= broadcast;
}

bool Interface::parseIPv4(const std::string& text, bool strict, unsigned char* bytes) {
    std::vector<std::string> parts = splitDots(text);
    if (strict ? parts.size() != 4 : parts.size() < 4) return false;
    int32_t values[4];
    for (int i = 0; i < 4; ++i) {
        // The four parts are converted before bytes is touched, so a part that is no number leaves
        // the caller's buffer as it was.
        if (!toInt32(parts[i], values[i])) return false;
    }
    if (bytes) {
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(values[i] & 0xFF);
    }
    for (int32_t v : values) {
        if (v < 0 || v > 255) return false;
    }
    return true;
}

uint32_t Interface::ipToInt(const std::string& text) {
    unsigned char b[4];
    if (!parseIPv4(text, true, b)) return 0;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

bool Interface::isPrivateAddress(const std::string& text) {
    std::vector<std::string> parts = splitDots(text);
    if (parts.size() != 4) return false;
    int32_t first, second;
    if (!toInt32(parts[0], first) || !toInt32(parts[1], second)) return false;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

bool Interface::isMulticastAddress(const std::string& text) {
    std::vector<std::string> parts = splitDots(text);
    if (parts.size() != 4) return false;
    int32_t first;
    if (!toInt32(parts[0], first)) return false;
    return first >= 224 && first <= 239;
}

std::vector<NetworkInterface> Interface::getInterfaces(bool log) {
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<NetworkInterface> result;
    IfAddrsList list;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        std::string address;
        // Entries without an IPv4 address, including those with no address at all, are skipped
        // here; the private-address test below also drops loopback.
        if (!numericHost(entry->ifa_addr, address)) continue;
        std::string name = entry->ifa_name ? entry->ifa_name : "";
        if (name.compare(0, 5, "vmnet") == 0) continue;
        if (!isPrivateAddress(address)) continue;
        std::string mask;
        if (!entry->ifa_netmask || entry->ifa_netmask->sa_family != AF_INET ||
            !numericHost(entry->ifa_netmask, mask))
            mask = "255.255.255.0";
        result.emplace_back(name, address, mask);
        if (log) {
            IFACE_LOG(LOG_TRACE) << "Found interface(" << result.size() << ") " << result.back();
        }
    }
    return result;
}

std::vector<NetworkAdapter> Interface::getAdapters() {
    std::vector<NetworkAdapter> adapters;
    // The mutex is already released when the loop body runs, so the hardware address queries do
    // not hold up other enumerations or resolutions.
    for (const NetworkInterface& nic : getInterfaces(true))
        adapters.emplace_back(hardwareAddress(nic.getName()), nic.getIP(), "0.0.0.0", std::string());
    return adapters;
}

bool Interface::resolveHost(const std::string& host, unsigned char* bytes) {
    // gethostbyname returns a pointer into storage shared by its callers, so the lock must last
    // until the address has been copied out.
    std::lock_guard<std::mutex> lock(mtx);
    const hostent* entry = ::gethostbyname(host.c_str());
    if (entry && entry->h_addrtype == AF_INET && entry->h_addr_list && entry->h_addr_list[0]) {
        in_addr addr;
        std::memcpy(&addr, entry->h_addr_list[0], sizeof(addr));
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &addr, text, sizeof(text))) return false;
        IFACE_LOG(LOG_INFO) << "The host " << host << " resolved to " << text;
        return parseIPv4(text, true, bytes);
    }
    const char* reason = nullptr;
    // h_errno is set only when the lookup fails. An entry that came back without a usable IPv4
    // address is therefore mapped to NO_DATA by hand.
    switch (entry ? NO_DATA : h_errno) {
        case HOST_NOT_FOUND: reason = ". The host was not found"; break;
        case TRY_AGAIN: reason = ". The name server is temporarily unavailable"; break;
        case NO_RECOVERY: reason = ". A non-recoverable name server error occurred"; break;
        case NO_DATA: reason = ". The name is valid but it has no address"; break;
        default: break;
    }
    if (reason) {
        IFACE_LOG(LOG_INFO) << "Could not resolve " << host << reason;
    }
    return false;
}

std::string Interface::maskToCidr(const std::string& mask) {
    std::string result = "24";
    unsigned char b[4];
    if (parseIPv4(mask, true, b))
        result = std::to_string(leadingOnes(b[0]) + leadingOnes(b[1]) + leadingOnes(b[2]) + leadingOnes(b[3]));
    IFACE_LOG(LOG_TRACE) << "Subnet mask " << mask << " resolved to CIDR \\" << result;
    return result;
}

}  // namespace tov_shared
