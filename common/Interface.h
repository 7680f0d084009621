// IPv4 address texts and the machine's own network interfaces.
//
// `Interface` is a set of static operations: it parses and classifies dotted
// IPv4 texts, lists the interfaces that carry a private IPv4 address, builds
// adapter records with hardware addresses for them, resolves host names and
// turns a subnet mask into a prefix length. Interface enumeration and host
// resolution are serialised process-wide by `Interface::mtx` (the resolver
// used is not reentrant). The records are plain values.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace tov_shared {

// One IPv4 interface found by Interface::getInterfaces.
class NetworkInterface {
public:
    NetworkInterface(std::string name, std::string ip, std::string mask)
        : name_(std::move(name)), ip_(std::move(ip)), mask_(std::move(mask)) {}

    const std::string& getName() const { return name_; }
    const std::string& getIP() const { return ip_; }
    const std::string& getMask() const { return mask_; }

private:
    std::string name_;
    std::string ip_;
    std::string mask_;
};

std::ostream& operator<<(std::ostream& os, const NetworkInterface& nic);

// One adapter built by Interface::getAdapters: hardware address ("AA-BB-..."),
// address, gateway and mask.
class NetworkAdapter {
public:
    NetworkAdapter(std::string mac, std::string ip, std::string gateway, std::string mask)
        : mac_(std::move(mac)), ip_(std::move(ip)), gateway_(std::move(gateway)), mask_(std::move(mask)) {}

    const std::string& getMac() const { return mac_; }
    const std::string& getIP() const { return ip_; }
    const std::string& getGateway() const { return gateway_; }
    const std::string& getMask() const { return mask_; }

    bool isValid() const { return true; }

    // Whether the address lies from the adapter's network address to its
    // broadcast address. With an empty mask every address does.
    bool isInSubnet(const std::string& address) const;

private:
    std::string mac_;
    std::string ip_;
    std::string gateway_;
    std::string mask_;
};

std::ostream& operator<<(std::ostream& os, const NetworkAdapter& adapter);

class Interface {
public:
    Interface() = delete;

    // Held for a whole interface enumeration and a whole host resolution;
    // the innermost lock of its holders (only logging runs under it).
    static std::mutex mtx;
    static const std::string LOOPBACK;  // "127.0.0.1"

    // Whether text is a dotted IPv4 address. Strict: exactly four parts; not
    // strict: the first four of at least four. When bytes is given, the low
    // eight bits of the four parts are stored in it, also for an invalid text
    // whose parts all convert (256.1.1.1).
    static bool parseIPv4(const std::string& text, bool strict, unsigned char* bytes = nullptr);

    // The address with its first byte most significant; 0 for an invalid text.
    static uint32_t ipToInt(const std::string& text);

    // 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16, judged from the first two parts.
    static bool isPrivateAddress(const std::string& text);

    // First byte from 224 to 239.
    static bool isMulticastAddress(const std::string& text);

    // Interfaces with a private IPv4 address, in the system's order; "vmnet"
    // interfaces are left out. log: TRACE each interface found.
    static std::vector<NetworkInterface> getInterfaces(bool log);

    // One adapter per entry of getInterfaces, gateway "0.0.0.0", empty mask.
    // The hardware address is empty when it cannot be read.
    static std::vector<NetworkAdapter> getAdapters();

    // Resolves the name to its first IPv4 address into bytes[4]; the bytes are
    // untouched on failure.
    static bool resolveHost(const std::string& host, unsigned char* bytes);

    // Prefix length in decimal: the leading one bits of each byte, summed;
    // "24" for a text that is no address.
    static std::string maskToCidr(const std::string& mask);
};

}  // namespace tov_shared
