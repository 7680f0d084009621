#include <gtest/gtest.h>

#include <sstream>

#include "common/tests/ForkedTest.h"
#include "ldap/LDAPManager.h"
#include "config/LocalShare.h"

namespace tov_shared {
namespace {

using testing_support::runForked;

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

TEST(LocalShareTest, ValueAndLogForm) {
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
