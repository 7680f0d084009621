// The configuration file's "ldap-server<N>" sections, as the directory layer
// keeps them. The settings store reads and writes those sections but holds
// no directory servers itself: the directory layer installs its list here at
// start-up. Without one installed the sections are skipped on reading and
// none are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tov_shared {

class IDirectoryServers {
public:
    // One section's values; the password in the clear (the file stores it
    // obfuscated).
    struct Record {
        std::string did;
        std::string sid;
        std::string host;
        int32_t port = -1;
        bool ssl = false;
        std::string security;
        std::string principal;
        std::string password;
    };

    virtual ~IDirectoryServers() = default;

    // A section read from the file.
    virtual void addServer(const Record& record) = 0;
    // Every listed server, in list order, for writing.
    virtual std::vector<Record> getServers() = 0;
    // The device's code left the settings: its servers go too.
    virtual void removeServersOfDevice(const std::string& did) = 0;

    // Set once at start-up, before the configuration is read; null removes it.
    static void install(IDirectoryServers* servers);
    static IDirectoryServers* installed();
};

}  // namespace tov_shared
