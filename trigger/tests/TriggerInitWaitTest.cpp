// The wait for the service's INIT after a pairing: whenever INIT has come by
// the end of the wait (during its last sleep, or before an abort ended it),
// the device's network servers are refreshed before the URL is returned;
// without INIT nothing is refreshed and the device keeps "1003".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "device/DeviceSettings.h"
#include "shared/resource/tests/PairingResources.h"
#include "trigger/TranslateKey.h"
#include "trigger/TriggerLogic.h"
#include "trigger/tests/FakeDevice.h"

using namespace tov_shared;
using testing_support::runForked;

namespace {

const char* const kInit = R"({"command":"INIT","redirectURL":"https://portal.test/welcome?device=DEV-9"})";
const char* const kWelcome = "https://portal.test/welcome?device=DEV-9";

class PairingDevice : public trigger_test::FakeDevice {
public:
    IResourceListener* getFileResourceHandler() override { return &resources; }
    void setErrorCode(const std::string& code) override {
        std::lock_guard<std::mutex> lock(mtx);
        codes.push_back(code);
    }
    std::vector<std::string> errorCodes() {
        std::lock_guard<std::mutex> lock(mtx);
        return codes;
    }
    resource_test::PairingResources resources{0};

private:
    std::mutex mtx;
    std::vector<std::string> codes;
};

// A device's logic, not started: INIT goes straight to notify.
struct Pairing {
    Pairing() : settings(nullptr), logic(&mailbox, &settings) {
        settings.setProductionListener(&device);
        logic.setConfig(TriggerConfig("https://127.0.0.1:9/redirect", "", "", 60000, DeviceID("DEV-9"), 0, "",
                                      "New"));
    }
    void init() { logic.notify(TriggerEvent::fromJSON(kInit), kInit); }

    PairingDevice device;
    DeviceSettings settings;
    PersistentTrigger mailbox;
    TriggerLogic logic;
};

struct InitCase {
    const char* name;
    bool initFirst;  // INIT came before the wait began
    bool aborted;    // the logic was aborted before the wait
    bool expectInit;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitWaitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitWaitTest, RefreshesTheServersWheneverInitCame) {
    const InitCase c = GetParam();
    runForked([&] {
        TriggerLogic::setInitWaitSeconds(1);
        Pairing pairing;
        if (c.initFirst) pairing.init();
        if (c.aborted) pairing.logic.abort();
        const std::string url = pairing.logic.awaitInit();
        EXPECT_EQ(url, c.expectInit ? kWelcome : "");
        EXPECT_EQ(pairing.device.resources.refreshes.load(), c.expectInit ? 1 : 0);
        EXPECT_EQ(pairing.device.errorCodes(),
                  c.expectInit ? std::vector<std::string>{} : std::vector<std::string>{PairingStatus::NO_INIT});
    });
}

const InitCase kInitCases[] = {
    {"InitBeforeTheWait", true, false, true},
    {"AbortedAfterInitCame", true, true, true},
    {"AbortedWithoutInit", false, true, false},
    {"NoInitAtAll", false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InitWaitTest, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

// INIT during the wait's last (here its only) one-second sleep: the loop
// ends without seeing it, and the servers are still refreshed. INIT goes
// in once the wait has logged its start, that is after its first look; a
// run whose INIT came too late for the wait (a loaded machine) is tried
// again, a bounded number of times.
TEST(InitWaitTiming, InitDuringTheLastSleepStillRefreshesTheServers) {
    runForked([] {
        testing_support::TempDir dir;
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("t", true, false, LOG_INFO, 5, 1 << 20);
        TriggerLogic::setInitWaitSeconds(1);
        bool judged = false;
        for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
            Pairing pairing;
            const size_t before = testing_support::countOf(
                testing_support::readAll(dir / "t.0.log"), "Awaiting server INIT response for new activation code");
            std::string url;
            std::thread waiter([&] { url = pairing.logic.awaitInit(); });
            const bool started = testing_support::waitUntil(
                [&] {
                    ZLog::flush();
                    return testing_support::countOf(testing_support::readAll(dir / "t.0.log"),
                                                    "Awaiting server INIT response for new activation code") > before;
                },
                std::chrono::seconds(20));
            pairing.init();
            waiter.join();
            ASSERT_TRUE(started);
            if (url.empty()) continue;  // INIT after the wait had ended
            judged = true;
            EXPECT_EQ(url, kWelcome);
            EXPECT_EQ(pairing.device.resources.refreshes.load(), 1);
            EXPECT_TRUE(pairing.device.errorCodes().empty());
        }
        EXPECT_TRUE(judged) << "INIT never reached the wait in time";
        ZLog::shutdown();
    });
}

}  // namespace
