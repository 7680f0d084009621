// The server and share caches as the share list reads them, the ARP cache,
// and the network-tool probe (run in forked children: its answer is kept for
// the process).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/FileTools.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "network/ARPCache.h"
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
    ServerCache* cache = new ServerCache(nullptr);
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
    ShareCache* cache = new ShareCache(nullptr);
    ShareEntry share;
    share.setName("public");
    share.setIcon(ResourceType::MEDIA);
    cache->fill({share});
    const std::vector<ShareEntry> shares = cache->getShares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].getName(), "public");
    EXPECT_EQ(shares[0].getIcon(), ResourceType::MEDIA);
    cache->shutdown();
}

TEST(ARPCacheTest, OneCacheForTheProcessAndNoAddressesYet) {
    ARPCache* cache = ARPCache::getInstance();
    EXPECT_EQ(cache, ARPCache::getInstance());
    EXPECT_TRUE(cache->getAddresses().empty());
}

struct ProbeCase {
    const char* what;
    bool arpScan;    // an executable arp-scan in the installation folder
    bool emptyPath;  // PATH holds only an empty folder
    bool available;
};

TEST(NetworkToolsTest, AllThreeToolsAreNeeded) {
    if (std::system("command -v smbclient >/dev/null && command -v nmblookup >/dev/null") != 0)
        GTEST_SKIP() << "smbclient or nmblookup missing";
    const ProbeCase cases[] = {
        {"all tools", true, false, true},
        {"no arp-scan in the installation folder", false, false, false},
        {"no smbclient or nmblookup on the path", true, true, false},
    };
    for (const ProbeCase& c : cases) {
        TempDir dir;
        ::mkdir((dir / "app").c_str(), 0755);
        ::mkdir((dir / "bin").c_str(), 0755);
        if (c.arpScan) {
            writeText(dir / "arp-scan", "#!/bin/sh\n");
            ::chmod((dir / "arp-scan").c_str(), 0755);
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
