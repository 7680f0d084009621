// The redirect phase against the service double inside a network namespace
// of its own, and the device health report. Each case runs in a forked child
// (process-wide state: application path, host information, script throttle);
// the parent checks the double's request log and the child's result file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "device/DeviceSettings.h"
#include "common/FileTools.h"
#include "common/tests/TestSupport.h"
#include "crypto/ZCrypto.h"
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

// The uneven spacing is deliberate test data: the query must carry this text as it stands, so
// parsing and rewriting it would fail the comparison. Its quotes, spaces and slash also exercise
// the encoding.
const char* const kHostInfo = R"({"name": "vessolin", "host": "pc one/two", "ip": [],"agent": "x"})";

// Returns the text between "key=" and the end of its line, so "waiting=1\n" gives "1" for
// "waiting". The first match wins, so no key may be the tail of an earlier one. "<missing>" tells
// an absent line from an empty value.
std::string resultValue(const std::string& results, const std::string& key) {
    const std::string marker = key + "=";
    const size_t at = results.find(marker);
    if (at == std::string::npos) return "<missing>";
    const size_t end = results.find('\n', at);
    return results.substr(at + marker.size(), end - at - marker.size());
}

// What the parent knows after the child has ended: its exit code, the requests the double logged
// and the key=value lines the child wrote.
struct RedirectRun {
    int exitCode;
    std::vector<Request> requests;
    std::string results;
};

// Starts the double with routes, runs a trigger logic for deviceId against
// its "/redirect" until minRequests arrived (bounded) and settleMs more, and
// stops it.
RedirectRun runRedirect(const std::string& routes, const std::string& deviceId, size_t minRequests,
                        int settleMs) {
    // Created in the parent, so the request log and the result file outlive the child and can be
    // read below.
    TempDir dir;
    Certificate certificate(dir);
    const int code = service_double::runInNamespace(
        [&]() -> int {
            ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
            ::mkdir(dir.file("app").c_str(), 0755);
            tov_shared::testing_support::useAppFolder(dir.file("app"));
            ServiceDouble peer(dir, certificate, routes);
            trigger_test::FakeDevice device;
            trigger_test::FakeHost host(device);
            DeviceSettings settings(nullptr);
            settings.setProductionListener(&device);
            settings.setHost(&host, 1);
            PersistentTrigger mailbox;
            TriggerLogic logic(&mailbox, &settings);
            // Set before start(), because the very first request already carries it as DeviceInfo.
            TriggerLogic::setHostInfo(kHostInfo);
            logic.setConfig(TriggerConfig(peer.url("/redirect"), "", "", 300, DeviceID(deviceId), 5,
                                          "msp1", "Startup"));
            logic.start();
            // The outcome is not checked here: if too few requests came, the parent sees it in the
            // request log.
            peer.waitForRequests(minRequests, std::chrono::seconds(60));
            // The extra time gives an unwanted repeat the chance to appear, which the tests for
            // exactly one request depend on.
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
            // Taken before stop(), which ends the waiting this flag is meant to show.
            const bool waiting = logic.isWaiting();
            // A park that abort() did not end would hang here; the child's
            // time-out then fails the case.
            logic.stop();
            // The refused-code report runs on a thread of its own.
            if (minRequests > 0)
                tov_shared::testing_support::waitUntil([&] { return device.codeFailures != 0; },
                                                       std::chrono::seconds(10));
            // Written after the stop and the wait for the report, so the values are settled. The
            // line breaks are what resultValue uses to find the end of a value.
            writeText(dir.file("results"),
                      "waiting=" + std::string(waiting ? "1" : "0") +
                          "\ncodeFailed=" + std::to_string(device.codeFailures.load()) +
                          "\nversion=" + settings.getServerVersion() +
                          "\nhost=" + logic.getProvisioning().getHost() + "\n");
            return 0;
        },
        std::chrono::seconds(180));
    return {code, ServiceDouble::parseLog(readText(dir.file("requests.jsonl"))),
            readText(dir.file("results"))};
}

// Takes the replies as the text of a JSON array and serves them on "/redirect", the path the logic
// is configured with.
std::string route(const std::string& replies) {
    return R"({"/redirect": {"replies": )" + replies + "}}";
}

// The query is compared as one string, so parameter order and encoding count as well as the
// values. Vaultreed depends on the machine and is therefore asked of ZCrypto, not fixed.
std::string expectedQuery(const std::string& deviceId, const std::string& connectReason) {
    return "ConnectReason=" + service_double::queryEncode(connectReason) + "&DeviceDisabledReason=0&DeviceEnabled=true" +
           "&DeviceHealth=" + service_double::queryEncode("{\"state\": \"NORMAL\"}") + "&DeviceID=" + service_double::queryEncode(deviceId) +
           "&DeviceInfo=" + service_double::queryEncode(kHostInfo) + "&DeviceName=" + service_double::queryEncode("My PC") +
           "&DeviceSecurity=5&LDAPEnabled=true&Vaultreed=" +
           (ZCrypto::isEnclaveAvailable() ? "true" : "false");
}

}  // namespace

// The id "DEV 1+x" holds a space and a plus sign, which a faulty query encoding would confuse.
// After the first request the run goes on for another second, and the count must still be one.
TEST(TriggerLogicRedirectTest, SuccessfulReplyIsStoredAndNotRepeated) {
    const RedirectRun run = runRedirect(
        route(R"([{"status": 200, "body": "{\"persistanceHost\":\"https://127.0.0.1:9/n\",\"persistanceToken\":\"tok\"}",)"
              R"( "headers": [["X-Zavic-VZQ-Version", "7.1.2"]]}])"),
        "DEV 1+x", 1, 1000);
    ASSERT_EQ(0, run.exitCode);
    ASSERT_EQ(1u, run.requests.size());
    EXPECT_EQ("GET", run.requests[0].method);
    EXPECT_EQ("/redirect", run.requests[0].path);
    EXPECT_EQ(expectedQuery("DEV 1+x", "Startup"), run.requests[0].query);
    EXPECT_EQ("7.1.2", resultValue(run.results, "version"));
    EXPECT_EQ("https://127.0.0.1:9/n", resultValue(run.results, "host"));
    EXPECT_EQ("0", resultValue(run.results, "codeFailed"));
}

TEST(TriggerLogicRedirectTest, EmptyHostIsRetriedWithConnectReasonConnect) {
    // A repeated version header is not taken either.
    const RedirectRun run = runRedirect(
        route(R"([{"status": 200, "body": "{\"persistanceHost\":\"\"}", "headers": )"
              R"([["X-Zavic-VZQ-Version", "1"], ["X-Zavic-VZQ-Version", "2"]]}])"),
        "DEV-2", 2, 0);
    ASSERT_EQ(0, run.exitCode);
    ASSERT_GE(run.requests.size(), 2u);
    EXPECT_EQ(expectedQuery("DEV-2", "Startup"), run.requests[0].query);
    // A reply did come back, though without a usable host, so the reason moves on from "Startup"
    // to "Connect". The 500 case below keeps "Startup".
    EXPECT_EQ(expectedQuery("DEV-2", "Connect"), run.requests[1].query);
    EXPECT_EQ("", resultValue(run.results, "version"));
    EXPECT_EQ("", resultValue(run.results, "host"));
}

// One status and the reaction expected of it. A case with neither parks nor codeFailures set is
// expected to be retried.
struct FailureCase {
    int status;
    bool parks;        // one request, then waiting without a deadline
    int codeFailures;  // refused-code reports
};

class TriggerLogicFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The number of requests to wait for follows from the case: one where the logic must stop asking,
// two where it must retry. Waiting for two in the first group would only use up the full 60
// seconds.
TEST_P(TriggerLogicFailureTest, ReactsToTheStatus) {
    const FailureCase c = GetParam();
    const RedirectRun run = runRedirect(
        route("[{\"status\": " + std::to_string(c.status) + ", \"body\": \"{}\"}]"), "DEV-3", c.parks || c.codeFailures ? 1 : 2, 1000);
    ASSERT_EQ(0, run.exitCode);
    ASSERT_GE(run.requests.size(), 1u);
    if (c.parks || c.codeFailures) {
        EXPECT_EQ(1u, run.requests.size());
    } else {
        // Retried after the retry interval; the connect reason is kept, as no
        // request returned.
        ASSERT_GE(run.requests.size(), 2u);
        EXPECT_EQ(expectedQuery("DEV-3", "Startup"), run.requests[1].query);
    }
    if (c.parks) {
        EXPECT_EQ("1", resultValue(run.results, "waiting"));
    }
    EXPECT_EQ(std::to_string(c.codeFailures), resultValue(run.results, "codeFailed"));
}

// 401 gives one request and a waiting logic, 403 one request and one refused-code report, and 500
// a second request with neither.
INSTANTIATE_TEST_SUITE_P(Statuses, TriggerLogicFailureTest,
                         ::testing::Values(FailureCase{401, true, 0}, FailureCase{403, false, 1},
                                           FailureCase{500, false, 0}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return "Status" + std::to_string(info.param.status);
                         });

TEST(TriggerLogicRedirectTest, DroppedConnectionIsRetried) {
    const RedirectRun run = runRedirect(route(R"([{"close": true}])"), "DEV-4", 2, 0);
    ASSERT_EQ(0, run.exitCode);
    // A lower bound, as further retries may arrive before the logic is stopped.
    EXPECT_GE(run.requests.size(), 2u);
}

TEST(TriggerLogicRedirectTest, WithoutDeviceIdNothingIsSent) {
    // With zero requests to wait for, the 1500 ms are the whole observation time. The double has a
    // reply ready, so an empty log means that the logic did not ask.
    const RedirectRun run = runRedirect(route(R"([{"status": 200, "body": "{}"}])"), "", 0, 1500);
    ASSERT_EQ(0, run.exitCode);
    EXPECT_EQ(0u, run.requests.size());
}

// ---- device health report ----------------------------------------------

namespace {

// Runs body in a child with an application folder of its own; the device
// host counts the health-script runs it is asked for.
int inHealthChild(const TempDir& dir, const std::function<int(TriggerLogic&, trigger_test::FakeHost&)>& body) {
    // The logic is built but not started, so readHealth runs only when body calls it. The number
    // body returns becomes the child's exit code, which is how a failed check reaches the parent.
    return service_double::runInNamespace(
        [&]() -> int {
            const std::string app = dir.file("app");
            ::mkdir(app.c_str(), 0755);
            tov_shared::testing_support::useAppFolder(app);
            trigger_test::FakeDevice device;
            trigger_test::FakeHost host(device);
            DeviceSettings settings(nullptr);
            settings.setProductionListener(&device);
            settings.setHost(&host, 1);
            PersistentTrigger mailbox;
            TriggerLogic logic(&mailbox, &settings);
            return body(logic, host);
        },
        std::chrono::seconds(60));
}

}  // namespace

// Without a file the report is the NORMAL default, but a file of nothing but white space gives an
// empty string. Otherwise the content is trimmed at both ends and passed on, even if it is not
// JSON.
TEST(TriggerLogicHealthTest, FileContentCases) {
    struct Case {
        bool present;
        const char* content;
        const char* expected;
    } cases[] = {
        {false, "", R"({"state": "NORMAL"})"},
        {true, "  \t{\"state\": \"WARN\", \"disk\": 91}\r\n", R"({"state": "WARN", "disk": 91})"},
        {true, " \n\t \n", ""},
        {true, "not json at all", "not json at all"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the file of one case from being found by the next.
        TempDir dir;
        const int code = inHealthChild(dir, [&](TriggerLogic& logic, trigger_test::FakeHost&) {
            if (c.present) writeText(FileTools::getAppPath() + "/health.lst", c.content);
            return logic.readHealth() == c.expected ? 0 : 1;
        });
        EXPECT_EQ(0, code) << c.content;
    }
}

// Moves the stored time of the last run instead of sleeping. The times are in microseconds, so 10
// * 1000000 is ten seconds. Each failing check returns a number of its own, which names the step
// in the exit code.
TEST(TriggerLogicHealthTest, ScriptRunsAtMostEveryThirtySeconds) {
    TempDir dir;
    const int code = inHealthChild(dir, [&](TriggerLogic& logic, trigger_test::FakeHost& host) {
        auto count = [&] { return host.healthRuns.load(); };
        TriggerLogic::setLastHealthRun(TriggerLogic::NOT_A_TIME);
        logic.readHealth();  // never run before: runs
        if (count() != 1) return 1;
        logic.readHealth();  // just now
        // The first readHealth has stored its own time, which serves as "now" for the shifts
        // below.
        const int64_t now = TriggerLogic::lastHealthRun();
        TriggerLogic::setLastHealthRun(now - 10 * 1000000LL);
        logic.readHealth();  // 10 s ago
        // Covers two calls at once: neither the immediate repeat nor the one after ten seconds may
        // have run the script.
        if (count() != 1) return 3;
        // Exactly 30 seconds already counts as elapsed, and the little time the test itself takes
        // only adds to it.
        TriggerLogic::setLastHealthRun(now - 30 * 1000000LL);
        logic.readHealth();  // 30 s ago
        if (count() != 2) return 4;
        return 0;
    });
    EXPECT_EQ(0, code);
}
