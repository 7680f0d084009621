// The updater's reading of the agent's configuration file: the key table,
// the defaults, malformed files and the debug file.
#include <gtest/gtest.h>

#include "UpdaterTestSupport.h"
#include "common/PasswordObfuscation.h"
#include "common/tests/ForkedTest.h"
#include "updater/UserConfiguration.h"

using namespace tov_shared;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;

namespace {

struct Expected {
    // The update URL from userver in [override], as left in the caller's string. It is unrelated
    // to the server key of [proxy], which ends up in host.
    std::string server;
    int32_t port;
    std::string host;
    std::string user;
    std::string password;
    bool local;
    bool detect;
    // The number getType() gives: 4 for socks5, 1 for Http, 0 when the key is absent or its word
    // is unknown.
    int32_t type;
};

struct ConfigCase {
    const char* name;
    std::string text;  // nullptr-like: "-" means no file
    Expected expected;
};

// What a read that takes nothing leaves behind. "caller" is the string the test passes in, so
// seeing it again means the override was not touched; a file that parses but has no userver sets
// it to "" instead, as EmptyFile expects.
const Expected kDefaults{"caller", 8080, "", "", "", false, true, 0};

// A bad value costs only its own key: port=3128a and port=99999999999, too large for 32 bits, both
// give 8080, and detect=no stays at true. A bad line costs the whole file: LineWithoutEquals loses
// its valid port=3128 too.
std::vector<ConfigCase> configCases() {
    const std::string secret = PasswordObfuscation::obfuscate("s3cret");
    return {
        {"NoFile", "-", kDefaults},
        {"EmptyFile", "", {"", 8080, "", "", "", false, true, 0}},
        {"AllKeys",
         "[override]\nuserver=https://u.test/update\n[proxy]\nport=3128\nserver=proxy.test\n"
         "user=bob\npassword=" + secret + "\nlocal=true\ndetect=false\ntype=socks5\n",
         {"https://u.test/update", 3128, "proxy.test", "bob", "s3cret", true, false, 4}},
        {"PortWithLetter", "[proxy]\nport=3128a\n", {"", 8080, "", "", "", false, true, 0}},
        {"PortOutOfRange", "[proxy]\nport=99999999999\n", {"", 8080, "", "", "", false, true, 0}},
        {"DigitFlags", "[proxy]\nlocal=1\ndetect=0\n", {"", 8080, "", "", "", true, false, 0}},
        {"OtherFlagWords", "[proxy]\nlocal=TRUE\ndetect=no\n", {"", 8080, "", "", "", false, true, 0}},
        {"PlainPassword", "[proxy]\npassword=plain\ntype=Http\n", {"", 8080, "", "", "plain", false, true, 1}},
        {"UnknownType", "[proxy]\ntype=ftp\n", {"", 8080, "", "", "", false, true, 0}},
        // Malformed files: nothing is taken, the caller's override stays.
        {"LineWithoutEquals", "[proxy]\nport=3128\nbroken line\n", kDefaults},
        {"KeyGivenTwice", "[proxy]\nport=3128\nport=3129\n", kDefaults},
    };
}

class UserConfigurationTest : public updater_test::InstallationTest,
                              public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(UserConfigurationTest, ReadsTheKeyTable) {
    const ConfigCase& c = GetParam();
    // With "-" nothing is written, so the read meets a missing file; "" still creates an empty
    // one, which has a different result.
    if (c.text != "-") writeText(file(".vessolin-config"), c.text);
    std::string server = "caller";
    const ProxySettings proxy = readUserConfiguration(server);
    const Expected& e = c.expected;
    EXPECT_EQ(server, e.server);
    EXPECT_EQ(proxy.getPort(), e.port);
    EXPECT_EQ(proxy.getHost(), e.host);
    EXPECT_EQ(proxy.getUser(), e.user);
    EXPECT_EQ(proxy.getPassword(), e.password);
    EXPECT_EQ(proxy.isLocal(), e.local);
    EXPECT_EQ(proxy.isDetect(), e.detect);
    EXPECT_EQ(proxy.getType(), e.type);
}

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Files, UserConfigurationTest, ::testing::ValuesIn(configCases()),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

class DebugConfigurationTest : public updater_test::InstallationTest {};

TEST_F(DebugConfigurationTest, DebugModeReadsTheDebugFileOnly) {
    writeText(file(".vessolin-config"), "[proxy]\nport=1111\n[override]\nuserver=https://live.test\n");
    writeText(file(".vessolin-config-debug"), "[proxy]\nport=2222\n[override]\nuserver=https://dev.test\n");
    std::string server;
    // The flag is process-wide and is looked at on each read, so one test can switch files both
    // ways; TearDown puts the earlier value back.
    ZavicLibrary::debug = true;
    EXPECT_EQ(readUserConfiguration(server).getPort(), 2222);
    EXPECT_EQ(server, "https://dev.test");
    ZavicLibrary::debug = false;
    EXPECT_EQ(readUserConfiguration(server).getPort(), 1111);
    EXPECT_EQ(server, "https://live.test");
}

TEST_F(DebugConfigurationTest, LogsThePathAndTheError) {
    // startLog() sets up the process-wide logger, so it runs in a child and leaves the other
    // tests' logging alone.
    testing_support::runForked([&] {
        const std::string logFile = startLog();
        std::string server;
        // No configuration file was written, and this failing read produces the ERROR line looked
        // for below.
        readUserConfiguration(server);
        // Flushed first so that the lines are in the file when it is read.
        ZLog::flush();
        const std::string log = readAll(logFile);
        EXPECT_NE(log.find("Reading configuration path: " + file(".vessolin-config")), std::string::npos) << log;
        EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
        EXPECT_NE(log.find("Error reading user configuration file: "), std::string::npos) << log;
    });
}

}  // namespace
