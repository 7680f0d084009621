/*
 * Checks how LDAP servers are configured, listed, scanned and shut down, and ends with a check of
 * the LocalShare value class. Tests that reach the LDAPManager singleton do so inside runForked,
 * and those that compare the server list count on it being empty at the start. Device answers come
 * from a function installed with setDeviceLookup: Enabled lets a query run, Disabled and Absent do
 * not. Gate blocks inside that function to hold a batch busy while further requests are made. One
 * test reads a running directory server.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Json.h"
#include "common/ZavicLibrary.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/DataHandler.h"
#include "config/LocalShare.h"
#include "ldap/LDAPManager.h"
#include "ldap/tests/DirectoryLogCapture.h"
#include "ldap/tests/SlapdServer.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {
namespace {

using testing_support::countOf;
using testing_support::readAll;
using testing_support::runForked;
using testing_support::SlapdServer;
using testing_support::TempDir;
using testing_support::waitUntil;

using LogCapture = testing_support::DirectoryLogCapture;

// A device lookup that holds every scan until released: a batch stays busy
// for as long as the test needs.
class Gate {
public:
    // Runs on the scanning thread. The arrival is counted before blocking, so arrived() can tell
    // the test that a scan is held here.
    LDAPManager::DeviceState wait(LDAPManager::DeviceState answer) {
        std::unique_lock<std::mutex> lock(mtx);
        ++arrivals;
        cv.notify_all();
        // Waiting gives up the mutex, without which arrived() and release() could not get in. The
        // predicate covers spurious wakeups.
        cv.wait(lock, [this] { return open; });
        return answer;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        // The gate is not closed again, so a later lookup of the same device passes straight
        // through.
        open = true;
        cv.notify_all();
    }
    // Returns false after 20 seconds, so a batch that does not start fails the test instead of
    // hanging it.
    bool arrived(int count) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals >= count; });
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    int arrivals = 0;
};

std::shared_ptr<LDAPServer> server(const std::string& did, const std::string& sid, int32_t port = -1,
                                   bool ssl = false) {
    return std::make_shared<LDAPServer>(DeviceID(did), sid, "ldap.example.test", port, ssl, "simple",
                                        "cn=reader", "Secret-Pw");
}

TEST(LDAPServerTest, PortDefaultsAndInitialState) {
    const struct {
        int32_t port;
        bool ssl;
        int32_t expected;
    } cases[] = {{-1, false, 389}, {-1, true, 636}, {-20, true, 636}, {0, true, 0}, {3269, false, 3269}};
    // Negative ports select the default by ssl: -1 gives 389 without it and 636 with it, and -20
    // with ssl gives 636 too. Zero stays 0, and 3269 is kept although ssl is off.
    for (const auto& c : cases) EXPECT_EQ(server("d", "s", c.port, c.ssl)->getPort(), c.expected);
    auto s = server("dev", "sid");
    EXPECT_EQ(s->getStatus(), 1101);
    EXPECT_EQ(s->getResultsJson(), "{\"context\":[]}");
    EXPECT_FALSE(s->isRemoved());
    EXPECT_EQ(s->getPassword(), "Secret-Pw");
    EXPECT_EQ(s->getSecurity(), "simple");
}

TEST(LDAPServerTest, LogFormHasNoPassword) {
    std::ostringstream out;
    // The whole text is compared, so a password added anywhere in it fails the test.
    out << *server("dev", "sid", 389, true);
    EXPECT_EQ(out.str(),
              "LDAP Server, device=DeviceID: id=dev, SID=sid, host=ldap.example.test, port=389, "
              "ssl=true, security=simple, principal=cn=reader");
}

TEST(LDAPManagerTest, DuplicateSidMovesTheListedServerToTheNewOwner) {
    runForked([] {
        LDAPManager* manager = LDAPManager::getInstance();
        auto first = server("owner-1", "sid-1");
        EXPECT_TRUE(manager->addServer(first, false));
        // A new object with a SID already listed counts as added, yet the list keeps the first
        // object and changes its device ID from owner-1 to owner-2. Pointers held elsewhere follow
        // the move.
        EXPECT_TRUE(manager->addServer(server("owner-2", "sid-1"), true));
        const auto servers = manager->getServers();
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0], first);
        EXPECT_EQ(first->getDeviceID().getID(), "owner-2");
    });
}

TEST(LDAPManagerTest, RemoveServersOfCodeMarksAndKeepsOrder) {
    runForked([] {
        LDAPManager* manager = LDAPManager::getInstance();
        auto a = server("dev", "a");
        auto b = server("other", "b");
        auto c = server("dev", "c");
        auto d = server("DEV", "d");  // ids are compared exactly
        for (const auto& s : {a, b, c, d}) manager->addServer(s, false);
        // Takes out a and c, leaving b and d in the order they were added. The objects are marked
        // too, because others may still hold pointers to them.
        manager->removeServersOfCode(DeviceID("dev"));
        const auto servers = manager->getServers();
        ASSERT_EQ(servers.size(), 2u);
        EXPECT_EQ(servers[0], b);
        EXPECT_EQ(servers[1], d);
        EXPECT_TRUE(a->isRemoved());
        EXPECT_TRUE(c->isRemoved());
        EXPECT_FALSE(b->isRemoved());
        EXPECT_EQ(a->getHost(), "ldap.example.test");  // still usable by its holders
        manager->removeServersOfCode(DeviceID("nobody"));
        EXPECT_EQ(manager->getServers().size(), 2u);
    });
}

TEST(LDAPServerTest, KeyLatchAndUpdate) {
    runForked([] {
        LDAPManager::setDeviceLookup([](const std::string&) { return LDAPManager::DeviceState::Absent; });
        auto s = std::make_shared<LDAPServer>(DeviceID("D1"), "S1", "dc1", 389, false, "simple", "reader", "pw");
        // The key joins device, SID, host, port, ssl as 0 or 1, security and principal. A change
        // of password alone leaves it the same.
        EXPECT_EQ(s->getKey(), "D1:S1:dc1:389:0:simple:reader");
        EXPECT_EQ(s->getSyncStatus(), LDAP_SYNC_IDLE);
        JsonTree tree(Json::parse("{\"context\":[{\"name\":\"dc=a\"}]}"));
        // Only a latched sync moves on.
        for (int32_t latch : {LDAP_SYNC_IDLE, LDAP_SYNC_SET}) {
            // IDLE and SET pass through setResults unchanged, so LATCHED turning into SET shows
            // that results came in after the latch was set.
            s->setSyncStatus(latch);
            s->setResults(tree.get());
            EXPECT_EQ(s->getSyncStatus(), latch);
        }
        s->setSyncStatus(LDAP_SYNC_LATCHED);
        s->setResults(tree.get());
        EXPECT_EQ(s->getSyncStatus(), LDAP_SYNC_SET);
        EXPECT_EQ(s->getResultsJson(), "{\"context\":[{\"name\":\"dc=a\"}]}");
        s->setStatus(LDAP_QUERY_SUCCESS);
        s->setRemoved(true);

        // An update resets status and results, which belong to the former configuration, and works
        // out the port again: -1 with ssl gives 636 in the new key. The removed flag and sync
        // status survive, so updating a removed server does not bring it back.
        s->update(DeviceID("D2"), "S1", "dc2", -1, true, "gss", "other", "pw2");
        EXPECT_EQ(s->getStatus(), LDAP_QUERY_PENDING);
        EXPECT_EQ(s->getResultsJson(), LDAPServer::EMPTY_RESULTS);
        EXPECT_EQ(s->getKey(), "D2:S1:dc2:636:1:gss:other");
        EXPECT_EQ(s->getPassword(), "pw2");
        EXPECT_TRUE(s->isRemoved());
        EXPECT_EQ(s->getSyncStatus(), LDAP_SYNC_SET);
        LDAPManager::getInstance()->shutdown();
    });
}

// A query reads what it connects and binds with in one step: an update
// that comes meanwhile is seen whole or not at all, so no old password goes
// to a new host.
TEST(LDAPServerTest, ConnectionDataIsReadWhole) {
    runForked([] {
        LDAPManager::setDeviceLookup([](const std::string&) { return LDAPManager::DeviceState::Absent; });
        auto s = std::make_shared<LDAPServer>(DeviceID("D1"), "S1", "old.example", 389, false, "simple", "old",
                                              "old-pw");
        std::atomic<bool> stop{false};
        std::thread updater([&] {
            for (int i = 0; i < 2000; ++i) {
                // Even passes write the new set and odd ones the old. As the server starts with
                // the old set, each update changes all six compared fields, and pass 1999 puts the
                // old set back.
                if (i % 2) {
                    s->update(DeviceID("D1"), "S1", "old.example", 389, false, "simple", "old", "old-pw");
                } else {
                    s->update(DeviceID("D1"), "S1", "new.example", 636, true, "gss", "new", "new-pw");
                }
            }
            stop = true;
        });
        int mixed = 0, reads = 0;
        while (!stop) {
            // One call returns all fields together. Separate getters could pair new.example with
            // old-pw when an update falls between them, which matches neither set and counts as
            // mixed.
            const LDAPServer::Connection c = s->getConnection();
            const bool old = c.host == "old.example" && c.port == 389 && !c.ssl && c.security == "simple" &&
                             c.principal == "old" && c.password == "old-pw";
            const bool fresh = c.host == "new.example" && c.port == 636 && c.ssl && c.security == "gss" &&
                               c.principal == "new" && c.password == "new-pw";
            if (!old && !fresh) ++mixed;
            ++reads;
        }
        updater.join();
        EXPECT_GT(reads, 0);
        EXPECT_EQ(mixed, 0) << "of " << reads;
        LDAPManager::getInstance()->shutdown();
    });
}

TEST(LDAPManagerTest, RemoveAndFind) {
    runForked([] {
        LDAPManager* manager = LDAPManager::getInstance();
        auto a = server("dev", "a");
        auto b = server("other", "b");
        manager->addServer(a, false);
        manager->addServer(b, false);
        EXPECT_EQ(manager->findServer("b"), b);
        EXPECT_EQ(manager->findServer("B"), nullptr);
        EXPECT_EQ(manager->findServersOfDevice(DeviceID("dev")), std::vector<std::shared_ptr<LDAPServer>>{a});
        EXPECT_TRUE(manager->removeServer(a));
        EXPECT_TRUE(a->isRemoved());
        // The result tells whether the server was listed, so removing it twice, or removing one
        // that was not added, returns false.
        EXPECT_FALSE(manager->removeServer(a));
        EXPECT_FALSE(manager->removeServer(server("dev", "never-listed")));
        EXPECT_EQ(manager->getServers(), std::vector<std::shared_ptr<LDAPServer>>{b});
    });
}

TEST(LDAPManagerTest, ScansDuringABatchWaitAndRunAfterIt) {
    runForked([] {
        LogCapture log;
        Gate gate;
        // Only dev-batch goes through the gate. The lazy servers belong to dev-lazy, whose lookup
        // returns at once, so the blocked scan is that of the periodic batch.
        LDAPManager::setDeviceLookup([&gate](const std::string& id) {
            // The devices of this test exist but are disabled: no query runs.
            return id == "dev-batch" ? gate.wait(LDAPManager::DeviceState::Disabled)
                                     : LDAPManager::DeviceState::Disabled;
        });
        LDAPManager* manager = LDAPManager::getInstance();
        auto listed = server("dev-batch", "listed");
        auto lazy = server("dev-lazy", "lazy");
        auto gone = server("dev-lazy", "gone");
        manager->addServer(listed, false);
        ASSERT_TRUE(manager->startPeriodicScans());
        // Without this wait the requests below could be made before the batch has reached its
        // scan. From here until release() the batch cannot finish.
        ASSERT_TRUE(gate.arrived(1));
        EXPECT_TRUE(manager->isBusy());
        EXPECT_FALSE(manager->startPeriodicScans());  // one batch at a time
        // A request made while busy returns false but is remembered. The second one for lazy is
        // recognised as a duplicate, so two servers wait after three calls.
        EXPECT_FALSE(manager->requestScan(lazy));
        EXPECT_FALSE(manager->requestScan(lazy));
        EXPECT_FALSE(manager->requestScan(gone));
        // The flag is set after the request was made, so the removed=1 text checked below can only
        // come from a later stage.
        gone->setRemoved(true);
        gate.release();
        ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); }));
        manager->shutdown();
        const std::string text = log.text();
        EXPECT_EQ(countOf(text, "LDAP server scan currently busy, lazy scan pending for: "), 3u);
        EXPECT_EQ(countOf(text, "Request for lazy LDAP server scan already exists for "), 1u);
        const size_t end = text.find("Periodic LDAP server scan ending");
        const size_t lazyStart = text.find("Lazy LDAP server scan starting");
        ASSERT_NE(end, std::string::npos);
        ASSERT_NE(lazyStart, std::string::npos);
        EXPECT_LT(end, lazyStart);
        EXPECT_EQ(countOf(text, "LDAP server scan requested for: LDAP Server, device=DeviceID: id=dev-lazy, SID=lazy"), 1u);
        EXPECT_NE(text.find("SID=gone, host=ldap.example.test, port=389, ssl=false, security=simple, "
                            "principal=cn=reader, removed=1"),
                  std::string::npos);
        EXPECT_EQ(text.find("LDAP query initiated"), std::string::npos);
        // Nothing is left waiting, and a scan after the batch starts at once.
        manager->resume();
        EXPECT_TRUE(manager->requestScan(lazy));
        manager->shutdown();
    });
}

TEST(LDAPManagerTest, AnalysisRescansAShrunkResultOnce) {
    runForked([] {
        LDAPManager::setRescanPause(std::chrono::milliseconds(5));
        LDAPManager* manager = LDAPManager::getInstance();
        auto s = server("dev", "analysis");
        const struct {
            int32_t contacts;
            int32_t groups;
            bool rescan;
        } passes[] = {
            {10, 2, false},
            {8, 2, true},   // smaller: read again, the larger counts kept
            {8, 2, false},  // still smaller: accepted as the new reference
            {8, 1, true},   // fewer groups: the allowance of one rescan renewed
            {12, 3, false},
        };
        int n = 0;
        for (const auto& p : passes) {
            // The tracker takes fails, groups, contacts and passes, so groups come before contacts
            // here, unlike in the table. Each call compares with what earlier ones left: after 10
            // contacts the first 8 asks for a rescan, the second is accepted, and the fourth pass
            // falls short only by 1 group against 2.
            EXPECT_EQ(manager->analyzeResults(*s, LDAPResultsTracker(0, p.groups, p.contacts, 0)), p.rescan)
                << "pass " << n;
            ++n;
        }
        // A new configuration is a first pass, even with nothing found.
        auto empty = server("dev", "analysis-empty");
        EXPECT_FALSE(manager->analyzeResults(*empty, LDAPResultsTracker()));
        EXPECT_FALSE(manager->analyzeResults(*empty, LDAPResultsTracker()));

        // Debug builds may force a rescan of every second pass.
        ZavicLibrary::debug = true;
        // With 2, the second and fourth passes ask for a rescan although the counts stay at 1 and
        // 1, which by themselves do not look shrunk.
        DataHandler::getSettings()->setLdapForceFail(2);
        auto forced = server("dev", "analysis-forced");
        bool results[4];
        for (bool& r : results) r = manager->analyzeResults(*forced, LDAPResultsTracker(0, 1, 1, 0));
        EXPECT_FALSE(results[0]);
        EXPECT_TRUE(results[1]);
        EXPECT_FALSE(results[2]);
        EXPECT_TRUE(results[3]);
    });
}

TEST(LDAPManagerTest, LazyScanReadsTheDirectoryAndShutdownStopsAPause) {
    SlapdServer slapd;
    runForked([&] {
        // Far longer than the test may take: a shutdown that sat out the pause would miss the 10
        // second limit below by minutes.
        LDAPManager::setRescanPause(std::chrono::minutes(10));
        DataHandler::getSettings()->setLdapPageSize(10);
        std::atomic<int> lookups{0};
        // The counter is atomic because scanning threads call this. The orphan's device is Absent,
        // so it is not queried although its address and login equal the live server's.
        LDAPManager::setDeviceLookup([&](const std::string& id) {
            ++lookups;
            return id == "dev-live" ? LDAPManager::DeviceState::Enabled : LDAPManager::DeviceState::Absent;
        });
        LDAPManager* manager = LDAPManager::getInstance();
        auto live = std::make_shared<LDAPServer>(DeviceID("dev-live"), "live", "127.0.0.1", slapd.port(), false,
                                                 "simple", SlapdServer::READER, SlapdServer::READER_PASSWORD);
        auto orphan = std::make_shared<LDAPServer>(DeviceID("dev-none"), "orphan", "127.0.0.1", slapd.port(),
                                                   false, "simple", SlapdServer::READER,
                                                   SlapdServer::READER_PASSWORD);
        manager->addServer(live, true);
        manager->addServer(orphan, true);
        ASSERT_TRUE(waitUntil([&] { return live->getStatus() == LDAP_QUERY_SUCCESS; }, std::chrono::seconds(30)));
        // Without this wait the pending check below could pass before the orphan was looked up at
        // all.
        ASSERT_TRUE(waitUntil([&] { return lookups.load() >= 2; }));
        EXPECT_EQ(orphan->getStatus(), LDAP_QUERY_PENDING);
        const std::string first = live->getResultsJson();
        EXPECT_NE(first.find("cn=User 24,ou=people,dc=alpha,dc=test"), std::string::npos);

        // The same directory read again with fewer users looks shrunk: the
        // scan pauses before its rescan, and a shutdown ends that pause.
        manager->analyzeResults(*live, LDAPResultsTracker(0, 100, 100, 0));
        // Status is already SUCCESS from the first scan and cannot show that a second one has
        // delivered. The latch can, since setResults turns LATCHED into SET.
        live->setSyncStatus(LDAP_SYNC_LATCHED);
        ASSERT_TRUE(manager->requestScan(live));
        ASSERT_TRUE(waitUntil([&] { return live->getSyncStatus() == LDAP_SYNC_SET; }, std::chrono::seconds(30)));
        const auto before = std::chrono::steady_clock::now();
        manager->shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        // After a shutdown both ways to start a scan refuse until resume() is called.
        EXPECT_FALSE(manager->requestScan(live));
        EXPECT_FALSE(manager->startPeriodicScans());
    });
}

TEST(LocalShareTest, ValueAndLogForm) {
    // A share built without arguments counts as invalid, so it can stand for having no share.
    LocalShare none;
    EXPECT_FALSE(none.isValid());
    LocalShare share("//srv/share", "/media/.vessolin/share", "user", "DOM");
    EXPECT_TRUE(share.isValid());
    std::ostringstream out;
    out << share;
    EXPECT_EQ(out.str(),
              "Local share: network location=//srv/share, mapped name=/media/.vessolin/share, "
              "user=user, domain=DOM");
}

}  // namespace
}  // namespace tov_shared
