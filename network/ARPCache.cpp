#include "network/ARPCache.h"

#include "common/ZLog.h"

namespace tov_shared {

// The arp-scan thread comes with the network neighbourhood; until then no
// address is ever found.

ARPCache::ARPCache() { ZLOG_INFO << "Network ARP server cache created"; }

ARPCache* ARPCache::getInstance() {
    // Never freed: the scanner lives as long as the process.
    static ARPCache* const instance = new ARPCache();
    return instance;
}

std::vector<std::string> ARPCache::getAddresses() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return addresses;
}

}  // namespace tov_shared
