// The status command's view-only and thumbnail members, asked of the
// administration server of the agent program running as a process with a
// paired device (its notification channel open to the service double), in
// fresh network and mount namespaces: with the document converter installed
// at its default place and the system's ImageMagick, and with neither (the
// agent's mount namespace hides ImageMagick behind a program that fails).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;

namespace {

struct StatusCase {
    const char* name;
    bool tools;  // the converter and ImageMagick present
    const char* viewOnly;
    const char* thumbnails;
};

const int kAdminPort = 4008;

const StatusCase kCases[] = {
    {"ConverterAndImageMagick", true, "true", "true"},
    {"NeitherTool", false, "false", "false"},
};

// ImageMagick hidden (both names, wherever PATH leads) unless tools are
// present; the converter at its default place when they are.
ChannelAgent::Prelude toolsPrelude(bool tools) {
    return [tools](const AgentInstall& install, const service_double::Certificate&) {
        if (tools) {
            std::filesystem::create_directories(install.path("doc_convert/pdftron"));
            writeText(install.path("doc_convert/pdftron/doconvert"), "#!/bin/sh\nexit 0\n", 0755);
            return std::string();
        }
        writeText(install.path("no-tool"), "#!/bin/sh\nexit 127\n", 0755);
        return "for d in $(echo \"$PATH\" | tr : ' '); do for t in convert magick; do\n"
               "  [ -e \"$d/$t\" ] && { mount --bind '" + install.path("no-tool") + "' \"$d/$t\" || exit 1; }\n"
               "done; done\n";
    };
}

class StatusProcess : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusProcess, ViewOnlyAndThumbnailMembersTellWhatTheDeviceCanMake) {
    SKIP_WITHOUT_FIXTURE_USERS();
    const StatusCase& c = GetParam();
    if (c.tools && service_double::run({"/bin/sh", "-c", "/usr/bin/convert -version >/dev/null"}) != 0)
        GTEST_SKIP() << "ImageMagick missing: run scripts/install-deps.sh";
    ChannelAgent world("tok-ST", false, toolsPrelude(c.tools));
    REQUIRE_CHANNEL_OPEN(world);
    // The administration port of the default settings, inside the agent's
    // namespace.
    ASSERT_TRUE(world.adminAnswers(kAdminPort)) << world.agent->output();
    const std::string body = world.install.path("status.json");
    ASSERT_EQ(0, service_double::run({"nsenter", "-t", std::to_string(world.agent->pid()), "-n", "curl", "-s",
                                      "--max-time", "20", "-o", body,
                                      "http://127.0.0.1:" + std::to_string(kAdminPort) +
                                          "/?cmd=status&device-id=CODE-ALICE"}))
        << world.agent->output();
    const std::string status = readText(body);
    EXPECT_NE(status.find(std::string("\"view-only\": ") + c.viewOnly), std::string::npos) << status;
    EXPECT_NE(status.find("\"jpeg-thumbnails\": true"), std::string::npos) << status;
    EXPECT_NE(status.find(std::string("\"thumbnails\": ") + c.thumbnails), std::string::npos) << status;
    EXPECT_NE(status.find("\"connected\": true"), std::string::npos) << status;
    EXPECT_EQ(0, world.agent->terminate(std::chrono::seconds(30))) << world.agent->output();
}

INSTANTIATE_TEST_SUITE_P(Tools, StatusProcess, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

}  // namespace
