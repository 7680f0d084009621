// The network manager's two server lists with the real manager: the copy of
// its device's server cache (and the warning when there is none to copy),
// and the refusals of a server search that has no account to search with.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/LogLines.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/tests/NullDeviceListener.h"
#include "network/LinuxNetwork.h"
#include "network/NetworkManager.h"
#include "network/SMBServerList.h"
#include "network/ServerCache.h"
#include "network/tests/SambaPeer.h"

namespace tov_shared {
namespace {

using testing_support::runForked;
using testing_support::waitUntil;

const char* const kDevice = "DEV-NET-SERVERS";

class Device : public testing_support::NullDeviceListener {
public:
    DeviceID getDeviceID() override { return DeviceID(kDevice); }
};

// The scan behind the cache: two servers.
class TwoServers : public NetworkManager {
public:
    void findServers(SMBServerList& servers) override {
        servers.add(SMBServer("", "NAS1", "", ""));
        servers.add(SMBServer("", "NAS2", "", ""));
    }
};

std::vector<std::string> namesOf(const SMBServerList& servers) {
    std::vector<std::string> names;
    for (int64_t i = 0; i < servers.count(); ++i) names.push_back(servers.get(i).getName());
    return names;
}

const char* const kNotInitialized = "Server cache requested but not initialized";

// Without a cache to copy (no hook, a hook with no cache, a closed manager)
// the list stays as it was and the manager says why.
TEST(NetworkServersTest, NoCacheLeavesTheListAndWarns) {
    runForked([] {
        auto& log = testing_support::LogCapture::instance();
        const struct {
            const char* name;
            bool hook;
            bool close;
        } cases[] = {{"no hook", false, false}, {"hook without cache", true, false}, {"closed", true, true}};
        for (const auto& c : cases) {
            log.mark();
            NetworkManager manager;
            if (c.hook) {
                NetworkDeviceHooks hooks;
                hooks.serverCache = [] { return std::shared_ptr<ServerCache>(); };
                manager.setDeviceHooks(hooks);
            }
            if (c.close) manager.close();
            SMBServerList servers;
            servers.add(SMBServer("", "KEPT", "", ""));
            manager.getCachedServers(servers);
            EXPECT_EQ(namesOf(servers), std::vector<std::string>{"KEPT"}) << c.name;
            const std::string text = log.text();
            EXPECT_TRUE(testing_support::loggedAt(text, "INFO", "Request for cached server list")) << c.name;
            EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", kNotInitialized)) << c.name << text;
        }
    });
}

// The cache's servers are added behind those already listed; one listed
// already is not added twice.
TEST(NetworkServersTest, TheCachesServersAreCopiedOnce) {
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    runForked([] {
        testing_support::InstallFolder install;
        install.addScript("arp-scan", "#!/bin/sh\n");
        DataHandler::getSettings()->reset();
        DataHandler::getSettings()->setServerCache(5);
        Device device;
        auto scanner = std::make_shared<TwoServers>();
        auto cache = std::make_shared<ServerCache>(&device, scanner);
        cache->getServers();  // starts the scan
        ASSERT_TRUE(waitUntil([&] { return cache->getServers().size() == 2; }, std::chrono::seconds(30)));

        NetworkManager manager;
        NetworkDeviceHooks hooks;
        hooks.serverCache = [cache] { return cache; };
        manager.setDeviceHooks(hooks);
        auto& log = testing_support::LogCapture::instance();
        log.mark();
        SMBServerList servers;
        servers.add(SMBServer("", "NAS1", "", ""));
        manager.getCachedServers(servers);
        EXPECT_EQ(namesOf(servers), (std::vector<std::string>{"NAS1", "NAS2"}));
        const std::string text = log.text();
        EXPECT_TRUE(testing_support::loggedAt(text, "INFO", "Found server: NAS1")) << text;
        EXPECT_TRUE(testing_support::loggedAt(text, "INFO", "Found server: NAS2")) << text;
        EXPECT_TRUE(testing_support::loggedAt(text, "INFO", "Added cached SMB server: server=NAS2")) << text;
        EXPECT_FALSE(testing_support::loggedAt(text, "INFO", "Added cached SMB server: server=NAS1")) << text;
        EXPECT_EQ(text.find(kNotInitialized), std::string::npos) << text;
        cache->shutdown();
    });
}

// A search without the device's account, or on a closed manager, runs no
// tool and finds nothing.
TEST(NetworkServersTest, ASearchWithoutItsAccountIsRefused) {
    runForked([] {
        testing_support::InstallFolder install;
        // Any run of the scanner would leave its mark.
        install.addScript("arp-scan", "#!/bin/sh\ntouch \"$(dirname \"$0\")/arp-scan-ran\"\n");
        auto& log = testing_support::LogCapture::instance();
        const struct {
            const char* name;
            bool registered;
            bool close;
        } cases[] = {{"unregistered", false, false}, {"closed", true, true}};
        for (const auto& c : cases) {
            DataHandler::getSettings()->reset();
            if (c.registered)
                DataHandler::getSettings()->addAccount(
                    std::make_shared<CfgShare>(kDevice, "u", "p", "", "pw", "", "", "", 0, ""));
            log.mark();
            Device device;
            NetworkManager manager;
            manager.setListener(&device);
            if (c.close) manager.close();
            SMBServerList servers;
            EXPECT_NO_THROW(manager.findServers(servers)) << c.name;
            EXPECT_EQ(servers.count(), 0) << c.name;
            const std::string text = log.text();
            const std::string refusal = "Network server search aborted: owner share not found: DeviceID: id=";
            EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", refusal + kDevice)) << c.name << text;
            EXPECT_EQ(text.find("Server search complete"), std::string::npos) << c.name << text;
        }
        EXPECT_FALSE(testing_support::pathExists(install.path() + "/arp-scan-ran"));
    });
}

}  // namespace
}  // namespace tov_shared
