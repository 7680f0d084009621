// Where device adapters come to life and end. launch() turns the credentials
// of one account into a registered, started Desktop; relaunch() replaces a
// running adapter by a fresh one built from the stored account; retire()
// shuts an adapter down, unregisters and deletes it.
//
// A launch that fails after the adapter exists retires it again: no adapter
// stays registered half-started. Retiring is the only way an adapter is
// deleted. An adapter is retired at most once: a second retirement waits for
// the first to finish and then reports false. At most one relaunch per device
// id is in flight; a second one for the same device waits for the first and
// is then refused, its adapter being gone.
//
// Threads that outlive the call that started them name an adapter by its
// registry key (DeviceAdapter::getKey), which is looked up under the
// registry's lock, never by a pointer that may have gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class DeviceAdapter;
class Desktop;

// The retirement and relaunch book-keeping, owned by the agent's services
// and installed for DesktopLauncher (InstalledInstance) before any device
// starts; it outlives every device.
//
// Locking: retireMtx guards retiring, pins and closed; relaunchMtx guards
// relaunching and is never held with another lock. Lock order: retireMtx
// before the registry's lock.
struct DesktopLauncherBook {
    std::mutex retireMtx;
    std::condition_variable retireDone;  // a retirement or a pin ended
    std::set<uint64_t> retiring;         // keys being retired
    std::map<uint64_t, int> pins;        // keys in use or starting
    bool closed = false;                 // the agent is stopping: no launch
    std::mutex relaunchMtx;
    std::condition_variable relaunchDone;
    std::set<std::string> relaunching;   // device ids with a relaunch in flight
};

class DesktopLauncher {
public:
    DesktopLauncher() = delete;

    // The started adapter, owned by the desktop registry, or null when the
    // user is invalid and startDisabledOnInvalidUser is off, or when building
    // or starting it failed. The calling thread ends with the process's own
    // file-system identity.
    static DeviceAdapter* launch(const DeviceID& id, const std::string& user,
                                 const std::string& password, const std::string& domain,
                                 const std::string& mspId, bool startDisabledOnInvalidUser,
                                 int32_t security, const std::string& connectReason);

    // The successor of adapter, or null. Without a stored account adapter is
    // left as it is; after another relaunch of the device (waited for) it is
    // gone and null is returned;
    // otherwise it is retired before the successor is made, and the caller
    // must not use it again.
    static DeviceAdapter* relaunch(DeviceAdapter* adapter, const std::string& connectReason);
    // The same for the adapter with this registry key; the successor's key,
    // 0 when there is none.
    static uint64_t relaunch(uint64_t key, const std::string& connectReason);

    // Shuts a registered adapter down, unregisters and deletes it. False,
    // with nothing done, when it is not registered (already retired); a
    // retirement under way is waited for first.
    static bool retire(Desktop* desktop);
    // The same by registry key; with clearCode the adapter's pairing is
    // forgotten first (the service refused its code).
    static bool retire(uint64_t key, bool clearCode = false);

    // The agent's stop: refuses every launch from now on (a relaunch only
    // retires), then retires the registered adapters, the last registered
    // first. An adapter still in use or starting (a launch that hangs) is
    // waited for until deadline, then left to end with the process. The
    // number left.
    static int retireAll(std::chrono::steady_clock::time_point deadline);

    // Runs use on the registered adapter with this key while no retirement
    // can delete it (a retirement that begins meanwhile waits); false, use
    // not called, when no adapter has the key.
    template <typename Use>
    static bool withDevice(uint64_t key, Use use) {
        Desktop* desktop = pin(key);
        if (!desktop) return false;
        struct Unpin {
            uint64_t key;
            ~Unpin() { unpin(key); }
        } unpinLater{key};
        use(*desktop);
        return true;
    }

private:
    static Desktop* pin(uint64_t key);
    static void unpin(uint64_t key);
};

}  // namespace tov_shared
