// Where the UPnP client may send its requests. Announcements are outside
// input: a device's location must name the host that answered, every URL of
// its descriptions (service descriptions, control and media URLs) must stay
// on that host, and loopback, link-local and unspecified addresses are never
// a target, so an answer cannot steer the agent at itself or elsewhere.
#pragma once

#include <string>

#include "common/URL.h"

namespace tov_shared {

class UPNPTarget {
public:
    UPNPTarget() = delete;

    // A dotted IPv4 address outside 127/8, 169.254/16 and 0/8.
    static bool isAllowedHost(const std::string& host);
    // The location names the sender's own address (a dotted IPv4 text).
    static bool isOnSender(const URL& location, const std::string& senderAddress);
    // The URL stays on the host of the base (the device's location).
    static bool isOnHost(const URL& url, const URL& base);
};

}  // namespace tov_shared
