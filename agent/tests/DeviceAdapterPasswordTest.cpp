// The device password change when the configuration cannot be saved: the
// configuration folder is a full tmpfs in the test's own mount namespace.
#include <gtest/gtest.h>

#include <string>

#include "agent/DeviceAdapter.h"
#include "common/FileTools.h"
#include "common/tests/ForkedTest.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "server/tests/FullDisk.h"

namespace tov_shared {
namespace {

class PasswordDevice : public DeviceAdapter {
public:
    explicit PasswordDevice(const std::string& code)
        : DeviceAdapter(nullptr, "test", nullptr, nullptr, nullptr, DeviceID(code)) {}
    std::string getDeviceName(User*) override { return "test"; }
};

TEST(DeviceAdapterPasswordTest, APasswordThatWasNotSavedIsNotTaken) {
    testing_support::runForked([] {
        admin_test::FullDisk disk;
        FileTools::setPaths(disk.folder.path + "/vessolin.connector", "vessolinapp");
        CfgSettings* settings = DataHandler::getSettings();
        settings->reset();
        settings->addShare("CODE-P", "vtest_alice", "", "", "device-pw", "", "", "", 0, "");
        DataHandler::writeSettings();
        PasswordDevice device("CODE-P");
        ASSERT_TRUE(device.authenticate("device-pw"));
        disk.fill();

        EXPECT_ANY_THROW(device.setPassword("device-pw", "new-pw"));
        EXPECT_TRUE(device.authenticate("device-pw"));
        EXPECT_FALSE(device.authenticate("new-pw"));

        // A restart of the settings reads the file.
        ASSERT_TRUE(DataHandler::readSettings(false));
        EXPECT_TRUE(device.authenticate("device-pw"));
        EXPECT_FALSE(device.authenticate("new-pw"));
    });
}

}  // namespace
}  // namespace tov_shared
