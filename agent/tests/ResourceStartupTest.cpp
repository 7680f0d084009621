// The resource layer at the agent's start-up: the revision store's folder
// and index and the report whitelist read before any device, and the
// resources script that StatusCodeCmd::getResources runs through the runner
// the agent installs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/StartupRoutines.h"
#include "agent/tests/AgentProcess.h"
#include "common/tests/ForkedTest.h"
#include "config/StatusCodeCmd.h"

using namespace agent_test;
using std::chrono::seconds;
using tov_shared::testing_support::modeOf;

namespace {

const seconds START_TIMEOUT(30);
const seconds EXIT_TIMEOUT(30);

}  // namespace

TEST(ResourceStartup, RevisionIndexAndReportWhitelistAreReadBeforeTheDevices) {
    AgentInstall install;
    // The first entry has a script, a path and a complete virtual part; the second has only an
    // empty virtual part and is the one the "incomplete" message is for. The file must exist
    // before the agent process starts, because it is read at start-up.
    writeText(install.appDir + "/dbgen.json",
              "{\"whitelist\": [{\"vessolin.resource-script\": \"true\", \"vessolin.smb-path\": \"/tmp/r\","
              " \"virtual\": {\"path\": \"/Reports\", \"name\": \"r.csv\"}}, {\"virtual\": {}}]}");
    const std::string revisions = install.dir + "/.vessolin/revisions";

    AgentProcess agent(install, {"update=false", "detached=false"});
    // Until the handler is installed, SIGTERM would end the process by its default action. Waiting
    // for the " key(s)" text as well makes sure the output has reached the device step before the
    // signal cuts the run short.
    ASSERT_TRUE(agent.waitForHandler(SIGTERM, START_TIMEOUT)) << agent.output();
    ASSERT_TRUE(agent.waitForText(" key(s)", START_TIMEOUT)) << agent.output();
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_NE(agent.waitExit(EXIT_TIMEOUT), -1) << agent.output();

    const std::string out = agent.output();
    const size_t unmount = out.find("Unmounting any mounted devices");
    const size_t index = out.find("Reading revision manager configuration: " + revisions + "/revisions.ini");
    const size_t whitelist = out.find("Loading report whitelist definitions: " + install.appDir + "/dbgen.json");
    const size_t incomplete = out.find("Ignoring incomplete report whitelist definition found in ");
    const size_t devices = out.find(" key(s)");
    // A text that is missing gives npos, the largest size_t, so a missing left-hand side fails
    // EXPECT_LT by itself. That covers unmount and incomplete, which have no ASSERT of their own;
    // devices was already waited for above.
    ASSERT_NE(index, std::string::npos) << out;
    ASSERT_NE(whitelist, std::string::npos) << out;
    EXPECT_LT(unmount, index) << out;
    EXPECT_LT(index, devices) << out;
    EXPECT_LT(whitelist, incomplete) << out;
    EXPECT_LT(incomplete, devices) << out;
    // First start: no index yet, a private folder made for it.
    EXPECT_NE(out.find("Error reading revision configuration file: "), std::string::npos) << out;
    EXPECT_EQ(0700, modeOf(revisions)) << out;
}

TEST(ResourceStartup, GetResourcesRunsTheResourcesScriptAtMostOnceIn120Seconds) {
    TempDir dir;
    const std::string app = dir.path + "/vessolinapp";
    std::filesystem::create_directory(app);
    // Plays the utility script: records its arguments and writes the list.
    writeText(app + "/tovutil.sh",
              "#!/bin/sh\ncd \"$(dirname \"$0\")\"\necho \"$@\" >> args.log\n"
              "printf ' {\"resources\": [{\"name\": \"usb1\", \"capacity\": 10, \"free\": 4, \"available\": 3}]}\\n'"
              " > resources.lst\n",
              0755);
    // The application folder and the installed runner are set in the child, so neither change
    // reaches the tests that run later in this process.
    tov_shared::testing_support::runForked([&] {
        tov_shared::testing_support::useAppFolder(app);
        tov_shared::installResourceScriptRunner();
        const std::vector<tov_shared::DeviceEntry> first = tov_shared::StatusCodeCmd::getResources(nullptr);
        // The script lists one resource, yet two entries are expected with usb1 at index 1: the
        // entry at index 0 does not come from the script's list.
        ASSERT_EQ(2u, first.size());
        EXPECT_EQ("usb1", first[1].getName());
        EXPECT_EQ(3u, first[1].getSpace().available);
        EXPECT_GT(tov_shared::StatusCodeCmd::getLastScriptExecute(), 0);
        EXPECT_EQ(2u, tov_shared::StatusCodeCmd::getResources(nullptr).size());
        // The script appends one line per run, so a single line after two calls shows that the
        // second answer came without another run. With a null first argument the script is given
        // user=default.
        EXPECT_EQ("resources user=default\n", readText(app + "/args.log"));
    });
}
