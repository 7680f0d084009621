/*
 * Checks a proxy settings object through its setters, getters and streamed text: its defaults,
 * when it counts as enabled, the mapping between type names and numbers, password masking, and
 * copying. Each test builds the objects it needs, so no state passes between tests and their order
 * does not matter. The cross-assignment test is the one that uses threads, and it runs in a forked
 * child.
 */
#include "common/ProxySettings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/tests/ForkedTest.h"

namespace tov_shared {
namespace {

std::string printed(const ProxySettings& p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

TEST(ProxySettingsTest, DefaultsAreDirect) {
    ProxySettings p;
    EXPECT_EQ(p.getHost(), "");
    EXPECT_EQ(p.getPort(), 8080);
    EXPECT_EQ(p.getType(), 0);
    EXPECT_FALSE(p.isLocal());
    EXPECT_TRUE(p.isDetect());
    EXPECT_FALSE(p.isEnabled());
    EXPECT_EQ(printed(p), "proxy: direct connect");
}

// Host and type are both required, but the type is not checked against the known ones: "p" with
// type 9 is enabled.
TEST(ProxySettingsTest, EnabledNeedsHostAndType) {
    struct {
        const char* host;
        int32_t type;
        bool enabled;
    } cases[] = {{"", 0, false}, {"p", 0, false}, {"", 1, false}, {"p", 1, true}, {"p", 4, true},
                 {"p", 9, true}};
    for (const auto& c : cases) {
        ProxySettings p;
        p.setHost(c.host);
        p.setType(c.type);
        EXPECT_EQ(p.isEnabled(), c.enabled) << c.host << "/" << c.type;
    }
}

// 0 also stands for no match, so "NOTSET" and unknown text give the same result. Surrounding
// spaces are not trimmed, and neither a prefix ("SOCKS") nor a longer word ("HTTPS") matches.
TEST(ProxySettingsTest, TypeFromStringMatchesWholeTextIgnoringCase) {
    struct {
        const char* text;
        int32_t type;
    } cases[] = {{"HTTP", 1}, {"Http", 1}, {"ssl", 2}, {"SOCKS4", 3}, {"socks5", 4},
                 {"SOCKS", 0}, {" SSL", 0}, {"SSL ", 0}, {"NOTSET", 0}, {"", 0}, {"HTTPS", 0}};
    for (const auto& c : cases) EXPECT_EQ(ProxySettings::typeFromString(c.text), c.type) << c.text;
}

// 5 and -1 lie just outside the known range on either side, so a table lookup needs both bounds
// checked.
TEST(ProxySettingsTest, TypeToStringNamesKnownTypesOnly) {
    struct {
        int32_t type;
        const char* text;
    } cases[] = {{0, "NOTSET"}, {1, "HTTP"}, {2, "SSL"}, {3, "SOCKS4"}, {4, "SOCKS5"},
                 {5, "NOTSET"}, {-1, "NOTSET"}};
    for (const auto& c : cases) EXPECT_EQ(ProxySettings::typeToString(c.type), c.text) << c.type;
}

TEST(ProxySettingsTest, PrintMasksPasswordWhateverItsLength) {
    ProxySettings p;
    p.setHost("proxy.lan");
    p.setPort(3128);
    p.setType(ProxySettings::SOCKS5);
    p.setUser("bob");
    for (const char* password : {"", "s3cr3t-password"}) {
        p.setPassword(password);
        const std::string text = printed(p);
        EXPECT_EQ(text, "proxy: type=SOCKS5, host=proxy.lan, port=3128, user=bob, "
                        "password=xxxxxx, local=false, detect=true");
        // find("") matches at position 0 of any text, so the check would fail for the empty
        // password.
        if (*password) {
            EXPECT_EQ(text.find(password), std::string::npos);
        }
    }
}

TEST(ProxySettingsTest, CopiesAreIndependentAndSelfAssignmentIsHarmless) {
    ProxySettings a;
    a.setHost("h");
    a.setPassword("pw");
    // Local and detect get the opposite of their defaults, so a copy that skipped either one would
    // show.
    a.setLocal(true);
    a.setDetect(false);
    ProxySettings b(a);
    a.setHost("changed");
    EXPECT_EQ(b.getHost(), "h");
    EXPECT_EQ(b.getPassword(), "pw");
    EXPECT_TRUE(b.isLocal());
    EXPECT_FALSE(b.isDetect());
    // Source and target are one object here: an assignment that cleared the target before reading
    // the source would lose the host.
    ProxySettings& alias = b;
    b = alias;
    EXPECT_EQ(b.getHost(), "h");
}

// Two threads assigning a to b and b to a at once: no deadlock (a child
// that hangs is ended at the bound and fails), and every copy is whole, so
// each object ends with one of the two original host and port pairs, never
// the host of one and the port of the other.
TEST(ProxySettingsTest, CrossAssignmentFromTwoThreadsDoesNotDeadlockNorTear) {
    testing_support::runForked(
        [] {
            ProxySettings a, b;
            a.setHost("a");
            a.setPort(1);
            b.setHost("b");
            b.setPort(2);
            std::thread t1([&] { for (int i = 0; i < 2000; ++i) a = b; });
            std::thread t2([&] { for (int i = 0; i < 2000; ++i) b = a; });
            t1.join();
            t2.join();
            // Host and port are read by two separate calls, so the pair is only meaningful once
            // both threads have been joined.
            for (const ProxySettings* p : {&a, &b}) {
                const std::string pair = p->getHost() + ":" + std::to_string(p->getPort());
                EXPECT_TRUE(pair == "a:1" || pair == "b:2") << pair;
            }
        },
        120);
}

}  // namespace
}  // namespace tov_shared
