// Server discovery across a veth pair: arp-scan of the installation folder
// finds the peer namespace's address, the ARP scanner thread keeps the list,
// and the NetBIOS search asks every address and finds the peer's nmbd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "network/ARPCache.h"
#include "network/LinuxNetwork.h"
#include "network/NetworkTools.h"
#include "network/SMBServerList.h"
#include "network/tests/SambaPeer.h"

namespace tov_shared {
namespace {

using testing_support::enterNamespace;
using testing_support::InstallFolder;
using testing_support::PeerNamespace;
using testing_support::runForked;
using testing_support::SambaPeer;
using testing_support::shell;
using testing_support::waitUntil;

const std::vector<std::string> kExpected = {"127.0.0.1", PeerNamespace::PEER_ADDRESS};

// A forked child in a namespace of its own joined by a veth pair to a peer
// namespace, with arp-scan copied into the installation folder.
template <typename Body>
void withPeer(bool nmbd, Body body, int timeoutSeconds = 150) {
    runForked([&] {
        ASSERT_TRUE(enterNamespace());
        PeerNamespace peer;
        ASSERT_TRUE(peer.isReady());
        std::unique_ptr<SambaPeer> samba;
        if (nmbd) {
            samba.reset(new SambaPeer(testing_support::peerNameServer(peer)));
            ASSERT_TRUE(testing_support::peerNameServerAnswers()) << samba->log();
        }
        InstallFolder install;
        ASSERT_TRUE(install.addCopy("arp-scan", "/usr/sbin/arp-scan"));
        body(install);
    }, timeoutSeconds);
}

TEST(DiscoveryTest, ArpScanFindsThePeerAfterLoopback) {
    withPeer(false, [](InstallFolder& install) {
        ARPCache cache;
        std::vector<std::string> found;
        cache.scanInterfaces(found);
        EXPECT_EQ(found, kExpected);

        // arp-scan failing on every interface: nothing, not even loopback.
        install.addScript("arp-scan", "#!/bin/sh\necho 10.213.7.9\nexit 1\n");
        found.clear();
        cache.scanInterfaces(found);
        EXPECT_TRUE(found.empty());
    });
}

TEST(DiscoveryTest, ScannerThreadFillsRefreshesAndShutsDown) {
    withPeer(false, [](InstallFolder& install) {
        ARPCache cache;
        // Started by the first read; until the first scan ends the list is
        // empty, and a second read starts no second scanner.
        cache.getAddresses();
        cache.getAddresses();
        ASSERT_TRUE(waitUntil([&] { return cache.getAddresses() == kExpected; }, std::chrono::seconds(60)));

        // A refresh ends the pause: a failing scan then empties the cache.
        install.addScript("arp-scan", "#!/bin/sh\nexit 1\n");
        cache.refresh();
        EXPECT_TRUE(waitUntil([&] { return cache.getAddresses().empty(); }, std::chrono::seconds(60)));

        install.addCopy("arp-scan", "/usr/sbin/arp-scan");
        cache.refresh();
        ASSERT_TRUE(waitUntil([&] { return cache.getAddresses() == kExpected; }, std::chrono::seconds(60)));
        cache.shutdown();
        cache.shutdown();
        // Closed: the last list stays, no scanner starts again.
        EXPECT_EQ(cache.getAddresses(), kExpected);
    });
}

TEST(DiscoveryTest, SearchFindsTheNetBIOSServerOfThePeer) {
    withPeer(true, [](InstallFolder&) {
        ASSERT_TRUE(waitUntil([] { return ARPCache::getInstance()->getAddresses() == kExpected; },
                              std::chrono::seconds(60)));
        CfgShare account("code", LinuxNetwork::ANON_USER, "", "", "", "", "", "", 0, "");
        SMBServerList servers;
        NetworkTools().findServers(&account, &servers);
        ASSERT_EQ(servers.count(), 1);
        EXPECT_EQ(servers.get(0).getName(), "PEERSRV");
        EXPECT_EQ(servers.get(0).getWorkgroup(), "PEERGRP");
        // A second search finds the same server; the list drops the copy.
        NetworkTools().findServers(&account, &servers);
        EXPECT_EQ(servers.count(), 1);
        ARPCache::getInstance()->shutdown();
    });
}

}  // namespace
}  // namespace tov_shared
