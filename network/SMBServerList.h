// The servers one search found, filled by several search workers at once:
// every operation holds the list's plain lock, which guards servers and is
// never held while anything else is called.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "network/SMBServer.h"

namespace tov_shared {

class SMBServerList {
public:
    SMBServerList() = default;
    SMBServerList(const SMBServerList&) = delete;
    SMBServerList& operator=(const SMBServerList&) = delete;

    int64_t count() const;
    // False, and nothing added, for an empty name or an entry with the same
    // name, workgroup and reserved1 (byte for byte).
    bool add(const SMBServer& server);
    // A copy; invalid_argument_exception for an index out of range.
    SMBServer get(int64_t index) const;

private:
    mutable std::mutex mtx;
    std::vector<SMBServer> servers;
};

}  // namespace tov_shared
