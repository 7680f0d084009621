// Entry point of the SMB network tools. Built on the caller's stack for one
// question; what it learns about the machine is kept for the process.
#pragma once

namespace tov_shared {

class NetworkTools {
public:
    NetworkTools() = default;

    // Whether network browsing is possible: smbclient and nmblookup on the
    // search path and arp-scan in the installation folder (the parent of the
    // application folder). Probed on the first call only.
    bool isNetworkAvailable();
};

}  // namespace tov_shared
