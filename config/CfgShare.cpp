#include "config/CfgShare.h"

#include "common/ZLog.h"
#include "common/AsciiCase.h"

namespace tov_shared {

std::mutex CfgShare::localSharesMtx;
std::vector<LocalShare> CfgShare::local_shares;

namespace {

bool sameLocalShare(const LocalShare& entry, const std::string& networkLocation,
                    const std::string& user, const std::string& domain, const std::string& account) {
    return asciiEqualsIgnoreCase(entry.getNetworkLocation(), networkLocation) &&
           asciiEqualsIgnoreCase(entry.getUser(), user) &&
           asciiEqualsIgnoreCase(entry.getDomain(), domain) && entry.getAccount() == account;
}

}  // namespace

CfgShare::CfgShare(const std::string& code_, const std::string& user_,
                   const std::string& userPassword_, const std::string& userDomain_,
                   const std::string& password_, const std::string& redirectURL_,
                   const std::string& translationURL_, const std::string& pkiURL_,
                   int32_t security_, const std::string& msp_)
    : code(code_),
      user(user_),
      userPassword(userPassword_),
      userDomain(userDomain_),
      password(password_),
      redirectURL(redirectURL_),
      pkiURL(pkiURL_),
      translationURL(translationURL_),
      security(applySecurityRule(security_)),
      msp(msp_) {}

CfgShare::CfgShare(const CfgShare& other)
    : CfgShare(other.getCode(), other.getUser(), other.getUserPassword(), other.getUserDomain(),
               other.getPassword(), other.getRedirectURL(), other.getTranslationURL(),
               other.getPkiURL(), other.getSecurity(), other.getMsp()) {}

std::vector<CfgMount> CfgShare::getMounts() const {
    std::lock_guard<std::mutex> lock(mtx);
    return mounts;
}

CfgMount CfgShare::findMount(const std::string& server, const std::string& share,
                             const std::string& path) const {
    std::lock_guard<std::mutex> lock(mtx);
    return findMountLocked(server, share, path);
}

CfgMount CfgShare::findMountLocked(const std::string& server, const std::string& share,
                                   const std::string& path) const {
    for (const CfgMount& mount : mounts) {
        if (asciiEqualsIgnoreCase(mount.getServer(), server) &&
            asciiEqualsIgnoreCase(mount.getShare(), share) &&
            asciiEqualsIgnoreCase(mount.getPath(), path))
            return mount;
    }
    return CfgMount();
}

bool CfgShare::addMount(const CfgMount& mount) {
    std::lock_guard<std::mutex> lock(mtx);
    return addMountLocked(mount);
}

bool CfgShare::addMountLocked(const CfgMount& mount) {
    if (mount.getServer().empty()) return false;
    if (findMountLocked(mount.getServer(), mount.getShare(), mount.getPath()).isValid()) return false;
    mounts.push_back(mount);
    ZLOG_INFO << "Adding mount: " << mount;
    return true;
}

void CfgShare::removeMount(const std::string& server, const std::string& share,
                           const std::string& path) {
    std::lock_guard<std::mutex> lock(mtx);
    removeMountLocked(server, share, path);
}

void CfgShare::removeMountLocked(const std::string& server, const std::string& share, const std::string& path) {
    const CfgMount found = findMountLocked(server, share, path);
    if (!found.isValid()) return;
    for (auto it = mounts.begin(); it != mounts.end(); ++it) {
        if (*it == found) {
            mounts.erase(it);
            break;
        }
    }
    ZLOG_INFO << "Removing mount: " << found;
}

bool CfgShare::updateMount(const CfgMount& mount) {
    std::lock_guard<std::mutex> lock(mtx);
    const CfgMount stored = findMountLocked(mount.getServer(), mount.getShare(), mount.getPath());
    if (mount == stored) return false;
    if (stored.isValid()) {
        if (stored.getType() == CfgMount::TYPE_USER && mount.getType() == CfgMount::TYPE_DERIVED)
            return false;
        removeMountLocked(stored.getServer(), stored.getShare(), stored.getPath());
    }
    return addMountLocked(mount);
}

std::vector<LocalShare> CfgShare::getLocalShares() const {
    std::lock_guard<std::mutex> lock(localSharesMtx);
    return local_shares;
}

LocalShare CfgShare::findLocalShare(const std::string& networkLocation, const std::string& user_,
                                    const std::string& domain, const std::string& account) const {
    std::lock_guard<std::mutex> lock(localSharesMtx);
    return findLocalShareLocked(networkLocation, user_, domain, account);
}

LocalShare CfgShare::findLocalShareLocked(const std::string& networkLocation, const std::string& user_,
                                          const std::string& domain, const std::string& account) {
    for (const LocalShare& entry : local_shares)
        if (sameLocalShare(entry, networkLocation, user_, domain, account)) return entry;
    return LocalShare();
}

void CfgShare::addLocalShare(const LocalShare& share) {
    std::lock_guard<std::mutex> lock(localSharesMtx);
    if (findLocalShareLocked(share.getNetworkLocation(), share.getUser(), share.getDomain(),
                       share.getAccount())
            .isValid())
        return;
    ZLOG_INFO << "Adding: " << share;
    local_shares.push_back(share);
}

void CfgShare::removeLocalShare(const LocalShare& share) {
    std::lock_guard<std::mutex> lock(localSharesMtx);
    ZLOG_INFO << "Removing: " << share;
    for (auto it = local_shares.begin(); it != local_shares.end();) {
        if (sameLocalShare(*it, share.getNetworkLocation(), share.getUser(), share.getDomain(),
                           share.getAccount())) {
            it = local_shares.erase(it);
            ZLOG_INFO << "Active local shares remaining: " << local_shares.size();
        } else {
            ++it;
        }
    }
}

void CfgShare::clearLocalShares() {
    std::lock_guard<std::mutex> lock(localSharesMtx);
    local_shares.clear();
    ZLOG_INFO << "Cleared all local shares";
}

}  // namespace tov_shared
