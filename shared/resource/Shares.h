// The share list of one device: the top level of its virtual tree, in the
// order the shares were added (the first share whose label matches a path
// wins, and the virtual root lists them in this order). The base fills it
// from the device's roots; a device's own list (DesktopShares) derives from
// it and builds its own.
//
// The list is guarded by mtx: readers get copies, and a rebuild holds the
// lock from its clearing to its end, so a reader sees the old list or the
// complete new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/lightAPI/Share.h"

namespace tov_shared {

class IDeviceListener;

class Shares {
public:
    Shares();
    // Appends one ROOT share per device root whose path is an accessible
    // absolute folder; does not clear the list first.
    virtual void generateShares();
    virtual ~Shares();
    // Refreshes the subclass's source of server entries; nothing here.
    virtual void refreshServers() {}

    Shares(const Shares&) = delete;
    Shares& operator=(const Shares&) = delete;

    // The device whose roots the base lists; not owned. Set once.
    void setListener(IDeviceListener* device);
    std::vector<Share> getShares() const;
    std::size_t size() const;
    // The share at a 0-based index; none when the index is out of range.
    std::optional<Share> getShare(int64_t index) const;
    // Clears the list and generates it anew (the subclass's generation).
    void regenerate();
    // Whether path may serve as a share: an existing, readable folder given
    // by an absolute path. Never throws.
    static bool testShare(const std::string& path);

protected:
    IDeviceListener* listener = nullptr;
    std::vector<Share> shares;
    mutable std::recursive_mutex mtx;
};

}  // namespace tov_shared
