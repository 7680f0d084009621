#include "agent/AgentServices.h"

#include "common/ZLog.h"

namespace tov_shared {

AgentServices::AgentServices() {
    // Before any device: uploads and renames keep the histories.
    root.add("revision index", [this] { revisionList.loadIndex(); }, nullptr);
    root.add("thumbnail index", [this] { thumbs.load(); }, [this] { thumbs.stop(); });
    root.add("view-only keep-alive", nullptr, [this] { conversions.stop(); });
    root.add("report whitelist", [this] { reportList.loadWhitelist(); }, nullptr);
    root.add("compression keep-alive", nullptr, [this] { compressions.stop(); });
    // Its shutdown ends a running arp-scan: the stop does not wait for a scan.
    root.add("address scanner", nullptr, [this] { arp.shutdown(); });
    root.add("media client", nullptr, [this] { upnp.shutdown(); });
    root.add("remote responses", nullptr, [this] { responses.threads.joinAll(); });
    // Last: stopped first, before anything a device uses.
    root.add("devices", nullptr, [this] { stopDevices(); });
}

namespace {

// Whether owner's threads all ended before deadline; joins them if so.
bool joinWhenEnded(ThreadOwner& owner, std::chrono::steady_clock::time_point deadline) {
    if (!owner.waitEnded(deadline)) return false;
    owner.joinAll();
    return true;
}

}  // namespace

void AgentServices::stopDevices() {
    std::lock_guard<std::mutex> lock(devicesMtx);
    if (devicesStopped) return;
    devicesStopped = true;
    const auto deadline = std::chrono::steady_clock::now() + DEVICE_STOP_BOUND;
    const int left = DesktopLauncher::retireAll(deadline);
    if (left > 0) ZLOG_WARNING << left << " device(s) not stopped: they end with the process";
    if (!joinWhenEnded(host.deviceTasks(), deadline))
        ZLOG_WARNING << "Device tasks still running at shutdown: they end with the process";
    // A launch that hangs must not hold the exit: it is joined once ended.
    if (!joinWhenEnded(launch, deadline))
        ZLOG_WARNING << "Device launch still running at shutdown: it ends with the process";
}

AgentServices::~AgentServices() { root.stopAll(); }

}  // namespace tov_shared
