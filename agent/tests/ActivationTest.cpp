// Pairing a device through its adapter and trigger logic against the service
// double (translation, redirect and notification channel over TLS on
// loopback), each case in a forked child inside a network namespace of its
// own, with the fixture user vtest_alice (scripts/make-fixtures.sh) as the
// account. The parent checks the double's request log, the configuration
// file and the child's results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent/DeviceAdapter.h"
#include "agent/Launcher.h"
#include "common/Exceptions.h"
#include "common/User.h"
#include "shared/resource/IResourceListener.h"
#include "shared/resource/tests/PairingResources.h"
#include "trigger/TriggerEvent.h"
#include "trigger/tests/PairingSupport.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using namespace pairing_test;
using service_double::Certificate;
using service_double::ServiceDouble;
using service_double::TempDir;

namespace {

// The resource handler's side the pairing uses: the device's security flags
// and the server refresh after INIT.
using RecordingResources = resource_test::PairingResources;

// The device adapter as the Desktop uses it (first code kept, accounts
// stored in the configuration file), with a log of every code reported.

class RecordingDevice : public DeviceAdapter {
public:
    RecordingDevice(Launcher* launcher, User* user, IResourceListener* resources = nullptr)
        : DeviceAdapter(launcher, "My PC", user, nullptr, resources, DeviceID()) {}
    std::string getDeviceName(User*) override { return "My PC"; }
    void setErrorCode(const std::string& code) override {
        codes.push_back(code);
        DeviceAdapter::setErrorCode(code);
    }
    std::string codeList() const {
        std::string out;
        for (const std::string& c : codes) out += (out.empty() ? "" : ",") + c;
        return out;
    }
    std::vector<std::string> codes;
};


const char* const kWelcomeURL = "https://portal.test/welcome?device=DEV-9";
const char* const kInitLine = R"({"command":"INIT","redirectURL":"https://portal.test/welcome?device=DEV-9"})";
const char* const kGoodTranslation =
    R"({"status": 200, "body": "{\"code\":\"DEV-9\",\"password\":\"pw-secret-77\"}"})";

struct PairingCase {
    const char* name;
    const char* translation;  // the "/translate" reply
    bool channel;             // the redirect names the double's channel, which pushes INIT
    const char* deviceId;     // configured device id
    uint32_t disabledReason;  // 0: enabled
    bool aborted;             // the logic was aborted before the pairing
    // Expected:
    const char* url;
    const char* text;  // exception text, "" when applyCode returns
    const char* code;  // the code the device keeps
    size_t translations;
    bool paired;  // account stored, loop configured with DEV-9, redirect asked for it
};

struct PairingRun {
    int status;
    Results results;
    std::vector<std::string> translations;
    std::vector<std::string> redirects;
    std::string config;
    std::string log;  // the child's log, shown when a case fails
};

bool redirectedFor(const ServiceDouble& peer, const std::string& deviceId) {
    for (const service_double::Request& r : peer.requests())
        if (r.path == "/redirect" && r.query.find("DeviceID=" + deviceId) != std::string::npos) return true;
    return false;
}

PairingRun runPairing(const PairingCase& c) {
    TempDir dir;
    Certificate certificate(dir);
    const int status = service_double::runInNamespace(
        [&]() -> int {
            prepareChild(dir, certificate.cert);
            ServiceDouble peer(dir, certificate,
                               std::string(R"({"/channel": {"stream": true}, "/translate": {"replies": [)") +
                                   c.translation + "]}}");
            const std::string host = c.channel ? peer.url("/channel") : std::string();
            const std::string body = R"({\"persistanceHost\":\")" + host + R"(\",\"persistanceToken\":\"tok-1\"})";
            if (peer.admin(R"(ROUTE {"path": "/redirect", "replies": [{"status": 200, "body": ")" + body + "\"}]}")
                    .rfind("OK", 0) != 0)
                return 3;
            User alice(kAlice, kAlicePassword, "", false);
            if (!alice.isAuthenticated()) return 4;

            Launcher launcher("", &alice, "", 0, "New");
            RecordingResources resources;
            RecordingDevice device(&launcher, &alice, &resources);
            launcher.getDeviceSettings()->setProductionListener(&device);
            TriggerLogic* logic = launcher.getTriggerLogic();
            logic->setConfig(TriggerConfig(peer.url("/redirect"), peer.url("/translate"),
                                           "https://127.0.0.1:9/pki", 60000, DeviceID(c.deviceId), 3,
                                           "msp-7", "New"));
            if (c.disabledReason) device.setDisabled(true, c.disabledReason);
            logic->start();
            if (c.aborted) logic->abort();

            // The service's side: once the device holds its channel, INIT.
            std::atomic<bool> done{false};
            std::thread service([&] {
                for (int i = 0; i < 3000 && !done && c.channel; ++i) {
                    const std::string open = peer.admin("CHANNELS");
                    if (open.rfind("OK ", 0) == 0 && open != "OK 0") {
                        peer.admin(std::string("PUSH ") + kInitLine);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });

            Results results;
            try {
                results.set("url", device.applyCode(kActivationCode));
                results.set("text", "");
            } catch (const invalid_argument_exception& e) {
                results.set("text", e.what());
            }
            User::revertThreadIdentity();
            results.set("kept", device.getErrorCode());
            results.set("refreshes", std::to_string(resources.refreshes.load()));
            results.set("codes", device.codeList());
            results.set("loopDevice", logic->getConfig().getDeviceID().getID());
            results.set("adapterDevice", device.getDeviceID().getID());
            if (c.channel) {
                // INIT is never cleared: a later wait returns its URL at once,
                // and a second code is refused, as the device is now paired.
                results.set("again", device.awaitInit());
                try {
                    device.applyCode("ACT-OTHER");
                    results.set("second", "accepted");
                } catch (const invalid_argument_exception& e) {
                    results.set("second", e.what());
                }
                User::revertThreadIdentity();
            }
            // The loop asks the redirect server for the new device id (at
            // once after the wake-up; bounded here).
            if (c.paired)
                tov_shared::testing_support::waitUntil([&] { return redirectedFor(peer, "DEV-9"); },
                                                       std::chrono::seconds(5));
            done = true;
            service.join();
            launcher.shutdown();
            const std::string log = childLog(dir);
            results.set("codeLogged", log.find(kActivationCode) != std::string::npos ? "1" : "0");
            results.set("passwordLogged", log.find(kDevicePassword) != std::string::npos ? "1" : "0");
            results.set("maskedLines", std::to_string((log.find("short=xxxxxx, long=DEV-9") != std::string::npos) +
                                                      (log.find("CodeExchange: code=DEV-9, password=xxxxxxxx") !=
                                                       std::string::npos)));
            results.save(dir.file("results"));
            return 0;
        },
        std::chrono::seconds(180));
    PairingRun run{status, Results::load(dir.file("results")), logLines(dir, "/translate"),
                   logLines(dir, "/redirect"), service_double::readText(dir.file(".vessolin-config")),
                   service_double::readText(dir.file("logs/pairing.0.log"))};
    return run;
}

class PairingTest : public ::testing::TestWithParam<PairingCase> {
protected:
    void SetUp() override {
        if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    }
};

TEST_P(PairingTest, AnswersAndStoresAsTheServiceReplies) {
    const PairingCase c = GetParam();
    const PairingRun run = runPairing(c);
    ASSERT_EQ(0, run.status);
    const Results& r = run.results;
    SCOPED_TRACE("child log:\n" + run.log);
    EXPECT_EQ(c.text, r.get("text"));
    if (!*c.text) {
        EXPECT_EQ(c.url, r.get("url"));
    }
    EXPECT_EQ(c.code, r.get("kept"));
    EXPECT_EQ(c.translations, run.translations.size());
    EXPECT_EQ("0", r.get("codeLogged")) << "the activation code reached the log";
    EXPECT_EQ("0", r.get("passwordLogged")) << "the device password reached the log";

    bool redirected = false;
    for (const std::string& line : run.redirects)
        if (line.find("DeviceID=DEV-9") != std::string::npos) redirected = true;
    if (c.paired) {
        EXPECT_EQ("2", r.get("maskedLines"));
        EXPECT_EQ("DEV-9", r.get("loopDevice"));
        EXPECT_EQ("DEV-9", r.get("adapterDevice"));
        EXPECT_TRUE(redirected) << "no redirect request for the new device id";
        // The new account, as the device stored it: code, user and URLs.
        for (const std::string& value : {std::string("DEV-9"), std::string(kAlice), std::string("msp-7"),
                                         std::string("https://127.0.0.1:9/pki")})
            EXPECT_NE(std::string::npos, run.config.find(value)) << value << " missing in:\n" << run.config;
        // The security flags are the resource handler's (1), not the
        // configured ones (3).
        EXPECT_NE(std::string::npos, run.config.find("security=1\n")) << run.config;
        EXPECT_EQ(std::string::npos, run.config.find("security=3\n")) << run.config;
    } else {
        // A refused pairing changes neither the loop nor the settings.
        EXPECT_EQ(c.deviceId, r.get("loopDevice"));
        EXPECT_EQ("", r.get("adapterDevice"));
        EXPECT_FALSE(redirected);
        EXPECT_EQ(std::string::npos, run.config.find("DEV-9")) << run.config;
    }
    // INIT makes the device refresh its network servers; no INIT, no refresh.
    EXPECT_EQ(c.channel && c.paired, r.get("refreshes") != "0") << r.get("refreshes");
    if (c.channel && c.paired) {
        EXPECT_EQ(kWelcomeURL, r.get("again"));
        EXPECT_EQ("Unexpected attempt to modify activation code. Attempt blocked.", r.get("second"));
    }
}

const PairingCase kCases[] = {
    {"InitNamesTheRedirect", kGoodTranslation, true, "", 0, false, kWelcomeURL, "", "", 1, true},
    {"AlreadyPaired", kGoodTranslation, false, "DEV-OLD", 0, false, "",
     "Unexpected attempt to modify activation code. Attempt blocked.", "1007", 0, false},
    {"MspLookupFailed", kGoodTranslation, false, "", 4, false, "", "Failure in lookup msp conversion.",
     "1009", 0, false},
    {"ShuttingDown", kGoodTranslation, false, "", 0, true, "",
     "Client shutting down. Aborting attempt to set activation code.", "1006", 0, false},
    {"UnknownCode", R"({"status": 404, "body": "{}"})", false, "", 0, false, "", "Invalid activation code",
     "1004", 1, false},
    {"EmptyDeviceCode", R"({"status": 200, "body": "{\"code\":\"\",\"password\":\"x\"}"})", false, "", 0, false,
     "", "Attempt to set invalid activation code. Attempt blocked.", "1004", 1, false},
    // The one slow case: the channel never opens, so no INIT within 20 s.
    // The credentials and the new configuration stay.
    {"NoInitInTime", kGoodTranslation, false, "", 0, false, "", "", "1003", 1, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PairingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PairingCase>& info) { return std::string(info.param.name); });

}  // namespace

// A trigger logic that never becomes ready (never started) does not block
// the pairing: after its short wait the adapter goes on, and the refusal of
// a device whose MSP lookup failed comes before any request.
TEST(PairingAdapterTest, GoesOnWhenTheTriggerLogicNeverBecomesReady) {
    Launcher launcher("", nullptr, "", 0, "New");
    RecordingDevice device(&launcher, nullptr);
    launcher.getDeviceSettings()->setProductionListener(&device);
    device.setDisabled(true, 4);
    ASSERT_FALSE(launcher.getTriggerLogic()->isReady());
    try {
        device.applyCode(kActivationCode);
        ADD_FAILURE() << "accepted";
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ("Failure in lookup msp conversion.", e.what());
    }
    EXPECT_EQ("1009", device.getErrorCode());
}
