// The Samba rules of an account as the desktop's share list applies them,
// for the tests that load an smb.conf fixture.
#pragma once

#include <string>

#include "common/File.h"
#include "common/User.h"
#include "config/SMBConfig.h"
#include "device/ISMBManager.h"

namespace tov_shared {
namespace resource_test {

class SambaRules : public ISMBManager {
public:
    SambaRules(const SMBConfig& config, const User& account) : config(config), account(account) {}
    bool canRead(const std::string& name, const std::string& path) override {
        return config.checkAccess(name, File(path), account, true);
    }
    bool canWrite(const std::string& name, const std::string& path) override {
        return config.checkAccess(name, File(path), account, false);
    }

private:
    const SMBConfig& config;
    const User& account;
};

}  // namespace resource_test
}  // namespace tov_shared
