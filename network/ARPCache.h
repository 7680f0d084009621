// The process-wide list of the LAN's IPv4 addresses that the SMB server
// search asks for their names. Readers get a copy at once and never wait.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tov_shared {

class ARPCache {
public:
    ARPCache(const ARPCache&) = delete;
    ARPCache& operator=(const ARPCache&) = delete;

    // The one cache of the process, created on the first call.
    static ARPCache* getInstance();

    // A copy of the addresses found so far.
    std::vector<std::string> getAddresses();

private:
    ARPCache();

    std::recursive_mutex mtx;
    std::vector<std::string> addresses;
};

}  // namespace tov_shared
