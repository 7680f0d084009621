// The agent's long-lived services, built once by agentMain and owned for the
// process's life: each is installed behind the accessor its consumers call
// (InstalledInstance) as soon as it is built, before anything can use it, and
// stays installed until this object goes. start runs their start-up work in
// order (revision index, thumbnail index, report whitelist); stop runs their
// shutdown in reverse order: the devices stopped (stopDevices), the remote
// responses under way joined, the media client's notifications joined, the
// address scanner ended (a running arp-scan with it), the compression and
// view-only keep-alive threads joined, the thumbnail index saved and its
// saver joined. No stop waits for work a client started (a
// transfer, a copy). Both through a ServiceRoot, whose rules hold (a second
// stop waits for the first).
#pragma once

#include <chrono>
#include <mutex>

#include "agent/DesktopLauncher.h"
#include "agent/DeviceHost.h"
#include "agent/ServiceRoot.h"
#include "common/InstalledInstance.h"
#include "common/ThreadOwner.h"
#include "data/CompressSpooledData.h"
#include "network/ARPCache.h"
#include "reports/Reports.h"
#include "revision/RevisionManager.h"
#include "server/CredentialCache.h"
#include "server/commands/AntivirusMap.h"
#include "thumbs/ThumbsCache.h"
#include "thumbs/ViewOnly.h"
#include "trigger/RemoteResponse.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {

class AgentServices {
public:
    AgentServices();
    ~AgentServices();  // stops, then uninstalls in reverse order of building
    AgentServices(const AgentServices&) = delete;
    AgentServices& operator=(const AgentServices&) = delete;

    void start() { root.startAll(); }
    void stop() { root.stopAll(); }

    // How long the devices' stop waits for a device in use or starting and
    // for the host's device tasks.
    static constexpr std::chrono::seconds DEVICE_STOP_BOUND{10};
    // Refuses launches, retires every device (the last launched first), then
    // joins the host's device tasks and the device launch once they have
    // ended. What has not ended within the bound (a launch that hangs) is
    // left to end with the process. Once; a second call waits for the
    // first. The first of stop's steps; the agent calls it before the
    // services the devices use stop.
    void stopDevices();

    // The threads that launch the configured devices at start-up.
    ThreadOwner& deviceLaunch() { return launch; }

    DeviceHost& deviceHost() { return host; }
    Reports& reports() { return reportList; }
    ThumbsCache& thumbnails() { return thumbs; }
    ViewOnly& viewOnly() { return conversions; }
    CompressSpooledData& compression() { return compressions; }
    RevisionManager& revisions() { return revisionList; }
    ARPCache& addresses() { return arp; }
    UPNPManager& media() { return upnp; }
    http::server::AntivirusMap& antivirus() { return antivirusMap; }
    http::server::CredentialCache& credentials() { return credentialCache; }

private:
    template <typename T>
    using Installed = typename InstalledInstance<T>::Scope;

    // Built, and installed, in this order; members go in reverse.
    DesktopLauncherBook book;
    Installed<DesktopLauncherBook> bookInstalled{book};
    DeviceHost host;
    Installed<DeviceHost> hostInstalled{host};
    http::server::CredentialCache credentialCache;
    Installed<http::server::CredentialCache> credentialsInstalled{credentialCache};
    http::server::AntivirusMap antivirusMap;
    Installed<http::server::AntivirusMap> antivirusInstalled{antivirusMap};
    RevisionManager revisionList;
    Installed<RevisionManager> revisionsInstalled{revisionList};
    ThumbsCache thumbs;
    Installed<ThumbsCache> thumbsInstalled{thumbs};
    ViewOnly conversions;
    Installed<ViewOnly> conversionsInstalled{conversions};
    Reports reportList;
    Installed<Reports> reportsInstalled{reportList};
    CompressSpooledData compressions;
    Installed<CompressSpooledData> compressionsInstalled{compressions};
    ARPCache arp;
    Installed<ARPCache> arpInstalled{arp};
    UPNPManager upnp;
    Installed<UPNPManager> upnpInstalled{upnp};
    RemoteResponseSenders responses;
    Installed<RemoteResponseSenders> responsesInstalled{responses};
    ThreadOwner launch;
    std::mutex devicesMtx;  // held through the devices' stop; guards devicesStopped
    bool devicesStopped = false;
    // Last: stopped before any service it names is uninstalled.
    ServiceRoot root;
};

}  // namespace tov_shared
