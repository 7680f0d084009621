/*
 * Publishes the directory layer's list through one atomic pointer without owning it: install
 * stores it, installed loads it.
 */
#include "config/IDirectoryServers.h"

#include <atomic>

namespace tov_shared {

namespace {
std::atomic<IDirectoryServers*> directoryServers{nullptr};
}

void IDirectoryServers::install(IDirectoryServers* servers) { directoryServers.store(servers); }

IDirectoryServers* IDirectoryServers::installed() { return directoryServers.load(); }

}  // namespace tov_shared
