// The device context without a listener or host, and the antivirus rule:
// never active.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "config/DataHandler.h"
#include "device/DeviceSettings.h"
#include "device/tests/NullDeviceListener.h"

using namespace tov_shared;

namespace {

TEST(DeviceSettings, ForwardersNeedTheListener) {
    DeviceSettings settings(nullptr);
    EXPECT_EQ(settings.getProductionListener(), nullptr);
    try {
        settings.getDeviceID();
        ADD_FAILURE() << "no exception";
    } catch (const invalid_argument_exception& e) {
        EXPECT_NE(std::string(e.what()).find("The ProductionListener has not been set."), std::string::npos);
    }
    EXPECT_THROW(settings.clearCode(), invalid_argument_exception);
    EXPECT_THROW(settings.authenticate("x"), invalid_argument_exception);
}

// No transfer is ever scanned: the resolved scan command is always empty,
// so neither direction is active even with every other condition met.
TEST(DeviceSettings, TheAntivirusIsNeverActiveWhateverTheSettingsHold) {
    testing_support::runForked([] {
        testing_support::NullDeviceListener device;
        DeviceSettings settings(nullptr);
        settings.setProductionListener(&device);
        settings.setServerVersion("4.2.0");
        CfgSettings& cfg = *DataHandler::getSettings();
        cfg.setAntivirusDownload(true);
        cfg.setAntivirusUpload(true);
        cfg.setAntivirusEnabled(true);
        cfg.setAntivirusCommand("/usr/bin/clamscan %FILEPATH%");
        cfg.setAntivirusBuiltin(true);
        cfg.setAntivirusBuiltinEnabled(true);
        cfg.setAntivirusBuiltinCommand("/usr/bin/clamscan %FILEPATH%");
        cfg.setAntivirusValidated();
        EXPECT_EQ("", cfg.getAntivirusResolvedCommand());
        EXPECT_FALSE(settings.isAntivirusActive(true));
        EXPECT_FALSE(settings.isAntivirusActive(false));
        // Every other condition holds.
        EXPECT_EQ("4.2.0", settings.getServerVersion());
        EXPECT_TRUE(cfg.getAntivirusState());
    });
}

}  // namespace
