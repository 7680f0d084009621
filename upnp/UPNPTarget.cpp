/*
 * Decides from the URL text alone, with no name lookup, whether a host may be contacted; both host
 * comparisons pass through isAllowedHost first, so two equal but forbidden hosts still fail.
 */
#include "UPNPTarget.h"

#include <boost/asio/ip/address_v4.hpp>

namespace tov_shared {

bool UPNPTarget::isAllowedHost(const std::string& host) {
    // Only the canonical dotted form: the resolver would read "0177.0.0.1"
    // or "2130706433" as loopback.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(host, ec);
    if (ec || address.to_string() != host) return false;
    const auto bytes = address.to_bytes();
    if (bytes[0] == 127 || bytes[0] == 0) return false;
    if (bytes[0] == 169 && bytes[1] == 254) return false;
    return true;
}

bool UPNPTarget::isOnSender(const URL& location, const std::string& senderAddress) {
    // Plain text equality is enough here, since isAllowedHost admits a single spelling per
    // address.
    return isAllowedHost(location.getHost()) && location.getHost() == senderAddress;
}

bool UPNPTarget::isOnHost(const URL& url, const URL& base) {
    return isAllowedHost(url.getHost()) && url.getHost() == base.getHost();
}

}  // namespace tov_shared
