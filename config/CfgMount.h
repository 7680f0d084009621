// Credentials for one SMB location (server, share, path): the user,
// password and domain used to reach it, and whether the agent derived them
// or the user entered them. A plain copyable value.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace tov_shared {

class CfgMount {
public:
    static constexpr int32_t TYPE_USER = 0;     // entered by the user
    static constexpr int32_t TYPE_DERIVED = 1;  // derived by the agent

    CfgMount() = default;
    CfgMount(const std::string& server, const std::string& share, const std::string& path,
             const std::string& user, const std::string& password, const std::string& domain,
             int32_t type);

    std::string getServer() const { return server; }
    std::string getShare() const { return share; }
    std::string getPath() const { return path; }
    std::string getUser() const { return user; }
    std::string getPassword() const { return password; }
    std::string getDomain() const { return domain; }
    int32_t getType() const { return type; }

    // A server, and no path without a share.
    bool isValid() const;

    // Location, user and domain ignoring ASCII case; the password byte for
    // byte, so a corrected password that differs only in case is a change;
    // the type exactly.
    bool operator==(const CfgMount& other) const;
    bool operator!=(const CfgMount& other) const { return !(*this == other); }

private:
    std::string server;
    std::string share;
    std::string path;
    std::string user;
    std::string password;
    std::string domain;
    int32_t type = TYPE_DERIVED;
};

// The password is shown as "xxxxxx", whatever it is.
std::ostream& operator<<(std::ostream& os, const CfgMount& mount);

}  // namespace tov_shared
