/*
 * Keeps servers in the order they were added. Each method takes the same mutex, so a search can
 * add while another thread reads.
 */
#include "network/SMBServerList.h"

#include <string>

#include "common/Exceptions.h"

namespace tov_shared {

int64_t SMBServerList::count() const {
    std::lock_guard<std::mutex> lock(mtx);
    return static_cast<int64_t>(servers.size());
}

bool SMBServerList::add(const SMBServer& server) {
    std::lock_guard<std::mutex> lock(mtx);
    if (server.getName().empty()) return false;
    // Compares case-sensitively and ignores reserved2: of two servers that differ only there, the
    // first stays.
    for (const SMBServer& entry : servers) {
        if (entry.getName() == server.getName() && entry.getWorkgroup() == server.getWorkgroup() &&
            entry.getReserved1() == server.getReserved1())
            return false;
    }
    servers.push_back(server);
    return true;
}

SMBServer SMBServerList::get(int64_t index) const {
    std::lock_guard<std::mutex> lock(mtx);
    const int64_t size = static_cast<int64_t>(servers.size());
    // With three entries, 0 to 2 pass and 3 throws. Negatives must be caught before the cast to
    // size_t.
    if (index < 0 || index >= size)
        throw invalid_argument_exception("SMBServerList index out of range: " + std::to_string(index) +
                                         " > " + std::to_string(size));
    return servers[static_cast<size_t>(index)];
}

}  // namespace tov_shared
