// Network paths through the resource layer against a real smbd: a device's
// resource handler whose share list holds the network root, with the real
// network manager. smbd runs in the test's own network namespace; mount.cifs
// is the stand-in that logs in to smbd and binds the served folder in a
// private mount namespace, so a mounted share lists what smbd serves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/tests/NullDeviceListener.h"
#include "network/NetworkManager.h"
#include "network/tests/SambaPeer.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FixedShares.h"

namespace tov_shared {
namespace {

using testing_support::InstallFolder;
using testing_support::readAll;
using testing_support::SambaPeer;
using testing_support::TempDir;
using testing_support::thrownText;
using testing_support::writeText;

const char* const kDevice = "DEV-NET-RES";

class NetworkDevice : public testing_support::NullDeviceListener {
public:
    DeviceID getDeviceID() override { return DeviceID(kDevice); }
};

// The device's share list: the network root alone.

// Detaches the mounts below a folder, so removing it never reaches through
// them into the served folder.
struct UnmountBelow {
    std::string folder;
    ~UnmountBelow() {
        std::error_code ec;
        for (const auto& point : std::filesystem::directory_iterator(folder, ec))
            ::umount2(point.path().c_str(), MNT_DETACH);
    }
};

std::vector<std::string> sortedNames(const GetChildrenResponse& response) {
    std::vector<std::string> names;
    for (const LightResourceInfo& entry : response.getList()) names.push_back(entry.getName());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(NetworkResourceTest, ServersSharesAndFilesListAndDescribeThroughTheHandler) {
    if (!::getpwnam("vtest_bob")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_TRUE(testing_support::enterNamespace());
        InstallFolder install;
        SambaPeer samba;
        ASSERT_TRUE(samba.isStarted()) << samba.log();
        install.addScript("mount.cifs", testing_support::bindingMountScript(samba.share()));
        writeText(samba.share() + "/a.txt", "hello\n", 0644);
        ::mkdir((samba.share() + "/sub").c_str(), 0755);
        writeText(samba.share() + "/sub/inner.bin", std::string(3000, 'x'), 0644);
        TempDir tmp;
        const UnmountBelow unmount{tmp.path + "/mnt"};
        ::chmod(tmp.path.c_str(), 0755);
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        DataHandler::getSettings()->reset();
        DataHandler::getSettings()->addAccount(
            std::make_shared<CfgShare>(kDevice, "vtest_bob", "Bob-Pass-2", "", "pw", "", "", "", 0, ""));

        NetworkDevice device;
        NetworkManager manager;
        manager.setMountRoot(tmp.path + "/mnt");
        NetworkDeviceHooks hooks;
        hooks.security = [] { return 5; };
        manager.setDeviceHooks(hooks);
        manager.setListener(&device);
        resource_test::FixedShares shares({Share("Network", "smb://", "", ResourceType::NETWORK)});
        FileResourceHandler handler(&shares, FileResourceHandler::THUMBNAILS_NONE);
        handler.setNetworkManager(&manager);
        handler.setSecurity(5);
        const auto runs = [&] { return readAll(install / "mount-runs"); };

        // A server lists its visible shares and describes itself, unmounted.
        const GetChildrenResponse server = handler.getChildren("/Network/127.0.0.1", LightPagination(), false);
        EXPECT_EQ(sortedNames(server), (std::vector<std::string>{"priv", "pub"}));
        EXPECT_EQ(server.getChildCount(), 2);
        for (const LightResourceInfo& share : server.getList()) {
            EXPECT_TRUE(share.isTraversable()) << share.getName();
            EXPECT_EQ(share.getSecurity(), 5) << share.getName();
        }
        const LightResourceInfo serverInfo = handler.getVirtualInfo("/Network/127.0.0.1", false, true);
        EXPECT_EQ(serverInfo.getName(), "127.0.0.1");
        EXPECT_TRUE(serverInfo.isTraversable());
        EXPECT_EQ(runs(), "");

        // A share mounts once, then lists and describes what smbd serves.
        const GetChildrenResponse pub = handler.getChildren("/Network/127.0.0.1/pub", LightPagination(), false);
        EXPECT_EQ(sortedNames(pub), (std::vector<std::string>{"a.txt", "sub"}));
        EXPECT_EQ(sortedNames(handler.getChildren("/Network/127.0.0.1/pub/sub", LightPagination(), false)),
                  std::vector<std::string>{"inner.bin"});
        const LightResourceInfo file = handler.getVirtualInfo("/Network/127.0.0.1/pub/a.txt", false, true);
        EXPECT_EQ(file.getName(), "a.txt");
        EXPECT_EQ(file.getSize(), 6);
        EXPECT_FALSE(file.isTraversable());
        EXPECT_EQ(file.getSecurity(), 5);
        const LightResourceInfo share = handler.getVirtualInfo("/Network/127.0.0.1/pub", false, true);
        EXPECT_EQ(share.getName(), "pub");
        EXPECT_EQ(share.getNameDisplay(), "pub");
        EXPECT_TRUE(share.isTraversable());
        EXPECT_EQ(handler.getVirtualInfo("/Network/127.0.0.1/pub/", false, true).getName(), "pub");
        EXPECT_EQ(runs(), "//127.0.0.1/pub\n");
        std::string devicePath;
        std::string localPath;
        ASSERT_TRUE(handler.resolvePath("/Network/127.0.0.1/pub/a.txt", devicePath, localPath, PathAccess::Read));
        EXPECT_EQ(devicePath, "smb:///127.0.0.1/pub/a.txt");
        EXPECT_EQ(readAll(localPath), "hello\n");
        EXPECT_EQ(localPath.rfind(tmp.path + "/mnt/ZVLS-", 0), 0u) << localPath;

        // The private share refuses the account's user (a guest to smbd, who
        // knows no vtest_bob); the credentials given
        // for it are kept and mount it.
        EXPECT_EQ(thrownText([&] { handler.getChildren("/Network/127.0.0.1/priv", LightPagination(), false); }),
                  "Local share mapping failure: 127.0.0.1");
        EXPECT_EQ(thrownText([&] { handler.getVirtualInfo("/Network/127.0.0.1/missing/x", false, true); }),
                  "server share: //127.0.0.1/missing does not exist!");
        EXPECT_TRUE(handler.authorizeResource(GetResourceAuthorizeParams::fromJSON(
            std::string(R"({"path":"/Network/127.0.0.1/priv","user":")") + SambaPeer::USER +
            R"(","domain":"","password":")" + SambaPeer::PASSWORD + "\"}")));
        EXPECT_EQ(sortedNames(handler.getChildren("/Network/127.0.0.1/priv", LightPagination(), false)),
                  (std::vector<std::string>{"a.txt", "sub"}));
        EXPECT_EQ(handler.getVirtualInfo("/Network/127.0.0.1/priv/sub/inner.bin", false, true).getSize(), 3000);
        EXPECT_EQ(runs(), "//127.0.0.1/pub\n//127.0.0.1/priv\n//127.0.0.1/missing\n//127.0.0.1/priv\n");
    }, 180);
}

}  // namespace
}  // namespace tov_shared
