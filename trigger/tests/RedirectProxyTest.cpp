// The redirect request through each real proxy: in a network namespace of
// its own, a child starts the service double and one real proxy daemon
// (tinyproxy, squid with Basic or Digest, microsocks, danted), points the
// process-wide proxy settings at it and runs a trigger logic. The double's
// request log must show the redirect GET with the device's parameters, and
// the proxy's log the tunnel; with wrong proxy credentials nothing reaches
// the double.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "device/DeviceSettings.h"
#include "common/FileTools.h"
#include "common/tests/TestSupport.h"
#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"
#include "common/tests/peer/RealProxy.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/TriggerLogic.h"
#include "trigger/tests/FakeDevice.h"

using namespace tov_shared;
using service_double::Certificate;
using service_double::Request;
using service_double::ServiceDouble;
using service_double::TempDir;
using service_double::readText;
using service_double::writeText;

namespace {

const char* const kDeviceId = "DEV-PROXY-7";

// One row of the test matrix. The user and password configure the proxy daemon itself; what the
// client sends is chosen separately in runThroughProxy().
struct ProxyCase {
    const char* name;
    const char* kind;      // of real_proxy.py
    int32_t type;          // ProxySettings type
    const char* user;
    const char* password;  // the right one
    const char* evidence;  // in the proxy's log after the tunnel; "%PORT%" is the double's port
    bool systemAccount;    // the user is a fixture account (danted checks it)
};

// The Tinyproxy and DanteSocks5 evidence has no port marker, and the DanteSocks4 text puts a dot
// before the port. The SOCKS4 password is empty because that protocol carries none.
const ProxyCase kCases[] = {
    {"Tinyproxy", "tinyproxy", ProxySettings::HTTP, "ann", "s3cret",
     "Established connection to host \"127.0.0.1\"", false},
    {"SquidBasic", "squid-basic", ProxySettings::HTTP, "ann", "s3cret",
     "CONNECT 127.0.0.1:%PORT% ann ", false},
    {"SquidDigest", "squid-digest", ProxySettings::HTTP, "ann", "s3cret",
     "CONNECT 127.0.0.1:%PORT% ann ", false},
    {"Microsocks", "microsocks", ProxySettings::SOCKS5, "ann", "s3cret",
     "connected to 127.0.0.1:%PORT%", false},
    {"DanteSocks5", "dante", ProxySettings::SOCKS5, "vtest_carol", "Carol-Pass-4",
     "username%vtest_carol@", true},
    {"DanteSocks4", "dante", ProxySettings::SOCKS4, "vtest_carol", "", "127.0.0.1.%PORT%", true},
};

std::string replacePort(std::string text, int port) {
    const std::string marker = "%PORT%";
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), std::to_string(port));
    return text;
}

// What the parent learns from a run. The results field holds the proxy's log, or its failure text
// when exitCode is kProxyNotStarted.
struct ProxiedRun {
    int exitCode;
    std::vector<Request> requests;
    std::string results;
};

// Child exit codes.
constexpr int kProxyNotStarted = 3;
// Possible only with the right password: the expected text did not show up in the proxy's log in
// time.
constexpr int kNoEvidence = 4;

// The child shares no memory with the parent, so it reports through its exit code and through
// files in dir, which the parent reads once the child has ended. Changing the proxy settings and
// the environment inside the child keeps them out of the other tests.
ProxiedRun runThroughProxy(const ProxyCase& c, const std::string& password) {
    TempDir dir;
    Certificate certificate(dir);
    // Compares the text, so the empty SOCKS4 password counts as right.
    const bool right = password == c.password;
    const int code = service_double::runInNamespace(
        [&]() -> int {
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            ::mkdir(dir.file("app").c_str(), 0755);
            tov_shared::testing_support::useAppFolder(dir.file("app"));
            // Started before the proxy, because the proxy's constructor takes the double's port.
            ServiceDouble peer(dir, certificate,
                               R"({"/redirect": {"replies": [{"status": 200, "body": )"
                               R"("{\"persistanceHost\":\"https://127.0.0.1:9/n\",\"persistanceToken\":\"t\"}"}]}})");
            testing_support::RealProxy proxy(c.kind, c.user, c.password, {peer.httpsPort()});
            if (!proxy.ready()) {
                writeText(dir.file("results"), proxy.failure());
                return kProxyNotStarted;
            }
            ProxySettings settings;
            settings.setHost("127.0.0.1");
            settings.setPort(proxy.port);
            settings.setType(c.type);
            // The SOCKS4 client sends no user name, although the daemon is still configured with
            // the account.
            settings.setUser(c.type == ProxySettings::SOCKS4 ? "" : c.user);
            settings.setPassword(password);
            // Must come before logic.start(), so that the first redirect request already goes
            // through the proxy.
            HTTPSocket::setProxySettings(settings);

            trigger_test::FakeDevice device;
            DeviceSettings deviceSettings(nullptr);
            deviceSettings.setProductionListener(&device);
            // The logic receives pointers to the mailbox and the device settings, so both are
            // declared ahead of it and outlive it.
            PersistentTrigger mailbox;
            TriggerLogic logic(&mailbox, &deviceSettings);
            TriggerLogic::setHostInfo(R"({"name": "vessolin", "host": "pc", "ip": []})");
            // The device ID, the 5 and "Startup" come back in the query the parent checks, as
            // DeviceID, DeviceSecurity and ConnectReason; 300 is the retry interval in
            // milliseconds.
            logic.setConfig(TriggerConfig(peer.url("/redirect"), "", "", 300, DeviceID(kDeviceId), 5,
                                          "msp1", "Startup"));
            logic.start();
            bool evidence = true;
            if (right) {
                // The result is not checked here, since a missing request fails the parent's check
                // on the request count. Waiting first gives the tunnel time to be made before its
                // log line is looked for.
                peer.waitForRequests(1, std::chrono::seconds(30));
                evidence = proxy.waitForLog(replacePort(c.evidence, peer.httpsPort()),
                                            std::chrono::seconds(10));
            } else {
                // Several retries (every 300 ms), each refused by the proxy.
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            }
            // Stopped while the double and the proxy are still up, and before the proxy's log is
            // copied for the parent.
            logic.stop();
            writeText(dir.file("results"), proxy.log());
            // With a wrong password evidence stays true, so such a run exits with 0 and is judged
            // by its requests alone.
            return evidence ? 0 : kNoEvidence;
        },
        std::chrono::seconds(120));
    return {code, ServiceDouble::parseLog(readText(dir.file("requests.jsonl"))),
            readText(dir.file("results"))};
}

// Both conditions count: the account may exist while the tests run as an ordinary user, and the
// dante cases are then skipped too.
bool haveAccount() { return ::getpwnam("vtest_carol") != nullptr && ::geteuid() == 0; }

class RedirectThroughProxy : public ::testing::TestWithParam<ProxyCase> {
protected:
    // A skip raised in SetUp() keeps the test body from running, so no daemon is started for that
    // case.
    void SetUp() override {
        if (GetParam().systemAccount && !haveAccount())
            GTEST_SKIP() << "needs root and the fixture account vtest_carol (scripts/make-fixtures.sh)";
    }
};

TEST_P(RedirectThroughProxy, ReachesTheServiceDouble) {
    const ProxyCase& c = GetParam();
    const ProxiedRun run = runThroughProxy(c, c.password);
    ASSERT_NE(run.exitCode, kProxyNotStarted) << c.kind << " did not start: " << run.results;
    EXPECT_EQ(run.exitCode, 0) << "proxy log: " << run.results;
    ASSERT_GE(run.requests.size(), 1u);
    const Request& r = run.requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/redirect");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // ConnectReason must be the first parameter.
    EXPECT_EQ(r.query.rfind("ConnectReason=Startup&", 0), 0u) << r.query;
    // The ampersands on both sides pin whole parameters: "&DeviceSecurity=5&" would not match a
    // value of 50. They also require each of these to stand neither first nor last in the query.
    for (const std::string& part : {std::string("&DeviceID=") + kDeviceId + "&", std::string("&DeviceName=My%20PC&"),
                                    std::string("&DeviceSecurity=5&"), std::string("&DeviceEnabled=true&")})
        EXPECT_NE(r.query.find(part), std::string::npos) << part << " in " << r.query;
    // The reply named a notification host: the phase ended after one request.
    EXPECT_EQ(run.requests.size(), 1u);
}

// Appending "-wrong" makes "s3cret" into "s3cret-wrong", which sends runThroughProxy() down its
// timed branch: 2500 ms leaves room for about eight retry intervals.
TEST_P(RedirectThroughProxy, WrongCredentialsReachNothing) {
    const ProxyCase& c = GetParam();
    if (c.type == ProxySettings::SOCKS4) GTEST_SKIP() << "SOCKS4 carries no password";
    const ProxiedRun run = runThroughProxy(c, std::string(c.password) + "-wrong");
    // A proxy that never started would also leave the double without requests, so this has to be
    // ruled out before the zero below means a refusal.
    ASSERT_NE(run.exitCode, kProxyNotStarted) << c.kind << " did not start: " << run.results;
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.requests.size(), 0u);
}

// The row's name becomes the test's suffix, as in
// Proxies/RedirectThroughProxy.ReachesTheServiceDouble/SquidBasic. Names must therefore be unique
// and limited to characters GoogleTest accepts, which excludes the hyphen in kinds such as
// "squid-basic".
INSTANTIATE_TEST_SUITE_P(Proxies, RedirectThroughProxy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
