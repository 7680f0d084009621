/*
 * Compares, checks and prints mount credentials, working on the stored fields as given. Paths are
 * not normalised, so "docs" and "docs/" compare as different.
 */
#include "config/CfgMount.h"

#include <ostream>

#include "common/AsciiCase.h"

namespace tov_shared {

CfgMount::CfgMount(const std::string& server_, const std::string& share_, const std::string& path_,
                   const std::string& user_, const std::string& password_,
                   const std::string& domain_, int32_t type_)
    : server(server_),
      share(share_),
      path(path_),
      user(user_),
      password(password_),
      domain(domain_),
      type(type_) {}

bool CfgMount::isValid() const {
    // A server alone passes, and so does a server with a share. With server "nas", path "docs" and
    // an empty share the second test fails, as the path would have nothing to be relative to.
    if (server.empty()) return false;
    return !(share.empty() && !path.empty());
}

bool CfgMount::operator==(const CfgMount& other) const {
    return asciiEqualsIgnoreCase(server, other.server) &&
           asciiEqualsIgnoreCase(share, other.share) && asciiEqualsIgnoreCase(path, other.path) &&
           asciiEqualsIgnoreCase(user, other.user) && password == other.password &&
           asciiEqualsIgnoreCase(domain, other.domain) && type == other.type;
}

// Any type other than TYPE_DERIVED is printed as user-generated, not just TYPE_USER.
std::ostream& operator<<(std::ostream& os, const CfgMount& mount) {
    return os << "CfgMount: server=" << mount.getServer() << ", share=" << mount.getShare()
              << ", path=" << mount.getPath() << ", user=" << mount.getUser()
              << ", domain=" << mount.getDomain() << ", password=xxxxxx"
              << (mount.getType() == CfgMount::TYPE_DERIVED ? " (derived)" : " (user-generated)");
}

}  // namespace tov_shared
