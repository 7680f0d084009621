#include "agent/AgentServices.h"

namespace tov_shared {

AgentServices::AgentServices() {
    // Before any device: uploads and renames keep the histories.
    root.add("revision index", [this] { revisionList.loadIndex(); }, nullptr);
    root.add("thumbnail index", [this] { thumbs.load(); }, [this] { thumbs.save(); });
    root.add("report whitelist", [this] { reportList.loadWhitelist(); }, nullptr);
    // The address scanner has no stop here: a scan under way cannot be cut
    // short, and the shutdown must not wait for it (the process ends with
    // it; the cache's destructor joins it where the process lives on).
}

AgentServices::~AgentServices() { root.stopAll(); }

}  // namespace tov_shared
