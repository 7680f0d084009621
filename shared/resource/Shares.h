// The share list of one device: the top level of its virtual tree, in the
// order the shares were added (the first share whose label matches a path
// wins, and the virtual root lists them in this order). The base fills it
// from the device's roots; a device's own list (DesktopShares) derives from
// it and builds its own.
//
// A generation builds its list without any lock held (it asks the device,
// runs the subclass's sources and touches the file system), then stores it
// under mtx: readers get copies and see the old list or the complete new
// one, and are never held up by a generation. mtx guards shares and
// listener and is the innermost lock: nothing is called while it is held.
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
    // Appends the shares buildShares finds now; does not clear the list first.
    void generateShares();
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
    // A complete list from the source, built without mtx held. Here: one
    // ROOT share per device root whose path is an accessible absolute folder.
    virtual std::vector<Share> buildShares();
    IDeviceListener* getListener() const;

private:
    IDeviceListener* listener = nullptr;
    std::vector<Share> shares;
    mutable std::mutex mtx;
};

}  // namespace tov_shared
