// One registered account: a device paired with the service under a code,
// the local user it acts as, its own password, the service URLs and
// security flags of the pairing, and the SMB credentials (mounts) gathered
// while it runs. Records are shared (std::shared_ptr) between the settings
// object and the device's threads.
//
// The process-wide list of locally mounted SMB shares (local_shares) is
// reached through any record but belongs to the class.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/CfgMount.h"
#include "common/Synchronized.h"
#include "config/LocalShare.h"

namespace tov_shared {

class CfgShare {
public:
    // Security bit 0: content is sent encrypted. Bits 1 and 2 imply it.
    static constexpr int32_t SECURITY_ENCRYPTED = 1;

    CfgShare(const std::string& code, const std::string& user, const std::string& userPassword,
             const std::string& userDomain, const std::string& password,
             const std::string& redirectURL, const std::string& translationURL,
             const std::string& pkiURL, int32_t security, const std::string& msp);
    // Copies the ten fields; the copy's mount list starts empty.
    CfgShare(const CfgShare& other);
    CfgShare& operator=(const CfgShare&) = delete;

    bool isValid() const { return !code.empty(); }

    std::string getCode() const { return code; }
    std::string getUser() const { return user.get(); }
    void setUser(const std::string& value) { user.set(value); }
    std::string getUserPassword() const { return userPassword.get(); }
    void setUserPassword(const std::string& value) { userPassword.set(value); }
    std::string getUserDomain() const { return userDomain.get(); }
    void setUserDomain(const std::string& value) { userDomain.set(value); }
    std::string getPassword() const { return password.get(); }
    void setPassword(const std::string& value) { password.set(value); }
    std::string getRedirectURL() const { return redirectURL.get(); }
    void setRedirectURL(const std::string& value) { redirectURL.set(value); }
    std::string getPkiURL() const { return pkiURL.get(); }
    void setPkiURL(const std::string& value) { pkiURL.set(value); }
    std::string getTranslationURL() const { return translationURL.get(); }
    void setTranslationURL(const std::string& value) { translationURL.set(value); }
    int32_t getSecurity() const { return applySecurityRule(security.get()); }
    void setSecurity(int32_t value) { security.set(applySecurityRule(value)); }
    std::string getMsp() const { return msp.get(); }
    void setMsp(const std::string& value) { msp.set(value); }

    static int32_t applySecurityRule(int32_t value) {
        return (value & 6) != 0 ? (value | SECURITY_ENCRYPTED) : value;
    }

    // Mounts, under the account lock.
    std::vector<CfgMount> getMounts() const;
    // A default (invalid) mount when nothing matches; compared ignoring case.
    CfgMount findMount(const std::string& server, const std::string& share,
                       const std::string& path) const;
    bool addMount(const CfgMount& mount);
    void removeMount(const std::string& server, const std::string& share, const std::string& path);
    // Credentials the user entered are never replaced by derived ones.
    bool updateMount(const CfgMount& mount);

    // The process-wide local-share list, under its own lock. Entries are
    // identified by network location, user and domain ignoring case and by
    // the local account exactly: one account never reuses another's mount.
    std::vector<LocalShare> getLocalShares() const;
    LocalShare findLocalShare(const std::string& networkLocation, const std::string& user,
                              const std::string& domain, const std::string& account) const;
    void addLocalShare(const LocalShare& share);
    void removeLocalShare(const LocalShare& share);
    void clearLocalShares();

private:
    const std::string code;
    Synchronized<std::string> user;
    Synchronized<std::string> userPassword;
    Synchronized<std::string> userDomain;
    Synchronized<std::string> password;
    Synchronized<std::string> redirectURL;
    Synchronized<std::string> pkiURL;
    Synchronized<std::string> translationURL;
    Synchronized<int32_t> security;
    Synchronized<std::string> msp;

    // The account lock: the mounts. A leaf: nothing that locks is called
    // under it (the other fields lock themselves, one at a time).
    mutable std::mutex mtx;
    std::vector<CfgMount> mounts;
    // The mount operations, the account lock held.
    CfgMount findMountLocked(const std::string& server, const std::string& share, const std::string& path) const;
    bool addMountLocked(const CfgMount& mount);
    void removeMountLocked(const std::string& server, const std::string& share, const std::string& path);

    // The local-share list's own lock, never held with another.
    static std::mutex localSharesMtx;
    static std::vector<LocalShare> local_shares;
    static LocalShare findLocalShareLocked(const std::string& networkLocation, const std::string& user,
                                           const std::string& domain, const std::string& account);
};

}  // namespace tov_shared
