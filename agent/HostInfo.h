// The agent's host information: one JSON text naming the product, version,
// host, administration ports, operating system and private IPv4 interfaces.
// It is the LAN announcement's datagram and, as the trigger logic's host
// information, the "DeviceInfo" of every redirect request.
#pragma once

#include <string>
#include <vector>

#include "common/Interface.h"

namespace tov_shared {

// The announcement for the given values. An empty interface text lists every
// interface; otherwise only the first whose address equals it.
std::string buildMulticastMessage(const std::string& version, const std::string& port,
                                  const std::string& sslPort, const std::string& interfaceText);
// The same over an explicit interface list (the form the tests use).
std::string buildMulticastMessage(const std::string& version, const std::string& port,
                                  const std::string& sslPort, const std::string& interfaceText,
                                  const std::vector<NetworkInterface>& interfaces);
// Built from the process's version and ports, stored as the trigger logic's
// host information, and returned.
std::string updateMulticastMessage(const std::string& interfaceText);
// A value made safe between the double quotes of the hand-built text: '"',
// '\\' and bytes below 0x20 escaped, everything else (also '/') unchanged.
std::string escapeHostInfoValue(const std::string& value);

}  // namespace tov_shared
