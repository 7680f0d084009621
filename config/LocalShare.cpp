/*
 * Builds a share value from its five texts and writes it as one readable line.
 */
#include "config/LocalShare.h"

#include <ostream>

namespace tov_shared {

LocalShare::LocalShare(const std::string& networkLocation_, const std::string& mappedName_,
                       const std::string& user_, const std::string& domain_,
                       const std::string& account_)
    : networkLocation(networkLocation_),
      mappedName(mappedName_),
      user(user_),
      domain(domain_),
      account(account_) {}

// The local account is left out, so the text does not show for whom the share is mounted.
std::ostream& operator<<(std::ostream& os, const LocalShare& share) {
    return os << "Local share: network location=" << share.getNetworkLocation()
              << ", mapped name=" << share.getMappedName() << ", user=" << share.getUser()
              << ", domain=" << share.getDomain();
}

}  // namespace tov_shared
