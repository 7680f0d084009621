#include "agent/AgentServices.h"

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
}

AgentServices::~AgentServices() { root.stopAll(); }

}  // namespace tov_shared
