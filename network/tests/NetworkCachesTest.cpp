// The server and share caches as the share list reads them, the ARP cache,
// and the network-tool probe (run in forked children: its answer is kept for
// the process).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/FileTools.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "network/ARPCache.h"
#include "network/LinuxNetwork.h"
#include "network/NetworkTools.h"
#include "network/ServerCache.h"
#include "network/ShareCache.h"
#include "shared/lightAPI/ResourceType.h"

namespace tov_shared {
namespace {

using testing_support::runForked;
using testing_support::TempDir;
using testing_support::writeText;

TEST(ServerCacheTest, ServersAreSmbEntriesOfTypeServerInScanOrder) {
    auto cache = std::make_unique<ServerCache>(nullptr);
    EXPECT_TRUE(cache->getServers().empty());
    cache->fill({"NAS", "printer"});
    std::vector<ShareEntry> servers = cache->getServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].getName(), "NAS");
    EXPECT_EQ(servers[0].getAlt(), "NAS");
    EXPECT_EQ(servers[0].getPath(), "smb://NAS");
    EXPECT_EQ(servers[0].getIcon(), ResourceType::SERVER);
    EXPECT_FALSE(servers[0].isHideEmpty());
    EXPECT_EQ(servers[0].getCollection(), "");
    EXPECT_EQ(servers[1].getPath(), "smb://printer");

    // A copy: the caller's changes stay with the caller; a new scan replaces.
    servers[0].setName("changed");
    EXPECT_EQ(cache->getServers()[0].getName(), "NAS");
    cache->refresh();
    cache->fill({});
    EXPECT_TRUE(cache->getServers().empty());
    cache->shutdown();
}

TEST(ShareCacheTest, SharesAreCopiesOfWhatTheScanFound) {
    auto cache = std::make_unique<ShareCache>(nullptr);
    LightResourceInfo share("public", "public", true, -1, 0, "", {}, false, 0, false);
    share.setIconType(ResourceType::MEDIA);
    cache->fill({share});
    const std::vector<LightResourceInfo> shares = cache->getShares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].getName(), "public");
    EXPECT_TRUE(shares[0].isTraversable());
    EXPECT_EQ(shares[0].getIconType(), ResourceType::MEDIA);
    cache->shutdown();
}

TEST(ARPCacheTest, OneCacheForTheProcessAndNoAddressesWithoutTools) {
    TempDir dir;
    ::mkdir((dir / "app").c_str(), 0755);
    runForked([&] {
        tov_shared::testing_support::useAppFolder(dir / "app");
        ARPCache* cache = ARPCache::getInstance();
        EXPECT_EQ(cache, ARPCache::getInstance());
        // No arp-scan in the installation folder: no scanner, no addresses.
        EXPECT_TRUE(cache->getAddresses().empty());
        EXPECT_TRUE(cache->getAddresses().empty());
    });
}

struct ProbeCase {
    const char* what;
    const char* arpScan;  // "file", "none", "symlink"
    mode_t mode;
    bool emptyPath;  // PATH holds only an empty folder
    bool available;
};

TEST(NetworkToolsTest, AllThreeToolsAreNeededAndTrusted) {
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()) ||
        !LinuxNetwork::isTrustedTool(LinuxNetwork::nmblookupPath()))
        GTEST_SKIP() << "smbclient or nmblookup missing";
    const ProbeCase cases[] = {
        {"all tools", "file", 0755, false, true},
        {"no arp-scan in the installation folder", "none", 0755, false, false},
        // The tools are found by absolute path, whatever PATH says.
        {"an empty search path", "file", 0755, true, true},
        {"arp-scan writable by others", "file", 0757, false, false},
        {"arp-scan writable by its group", "file", 0775, false, false},
        {"arp-scan a symbolic link", "symlink", 0755, false, false},
    };
    for (const ProbeCase& c : cases) {
        TempDir dir;
        ::mkdir((dir / "app").c_str(), 0755);
        ::mkdir((dir / "bin").c_str(), 0755);
        if (std::string(c.arpScan) == "file") writeText(dir / "arp-scan", "#!/bin/sh\n", c.mode);
        if (std::string(c.arpScan) == "symlink") {
            writeText(dir / "real-arp-scan", "#!/bin/sh\n", c.mode);
            ASSERT_EQ(::symlink((dir / "real-arp-scan").c_str(), (dir / "arp-scan").c_str()), 0);
        }
        runForked([&] {
            tov_shared::testing_support::useAppFolder(dir / "app");
            if (c.emptyPath) ::setenv("PATH", (dir / "bin").c_str(), 1);
            NetworkTools tools;
            EXPECT_EQ(tools.isNetworkAvailable(), c.available) << c.what;
            // Probed once: the answer stays when the tools change.
            ::unlink((dir / "arp-scan").c_str());
            EXPECT_EQ(NetworkTools().isNetworkAvailable(), c.available) << c.what;
        });
    }
}

}  // namespace
}  // namespace tov_shared
