// The device context without a listener or host, and the antivirus rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/Exceptions.h"
#include "config/DataHandler.h"
#include "device/DeviceSettings.h"

using namespace tov_shared;

namespace {

TEST(DeviceSettings, ForwardersNeedTheListenerAndAntivirusNeedsAServerVersion) {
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

    CfgSettings& cfg = *DataHandler::getSettings();
    cfg.setAntivirusDownload(true);
    cfg.setAntivirusEnabled(true);
    EXPECT_FALSE(settings.isAntivirusActive(true));
    cfg.reset();
}

}  // namespace
