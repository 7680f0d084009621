// The host-information text: its exact layout, interface filtering, and that
// no value can change the JSON around it.
#include <gtest/gtest.h>

#include "agent/HostInfo.h"
#include "common/FileTools.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/Utilities.h"
#include "config/DataHandler.h"

using namespace tov_shared;

namespace {

// The text as the announcement's readers expect it, around a given "ip" array.
std::string expected(const std::string& ipArray) {
    // The builder's result is compared with this text byte for byte, so the missing space before
    // "agent" counts as much as the values. Scheme, host, override, OS and agent are read at run
    // time and inserted as they are, so the expectation follows the machine the test runs on.
    return "{\"name\": \"vessolin\", \"version\": \"2.3.4\", \"scheme\": \"" +
           DataHandler::getSettings()->getScheme() + "\", \"host\": \"" + FileTools::getHostName() +
           "\", \"host-override\": \"" + DataHandler::getSettings()->getHostOverride() +
           "\", \"port\": \"8080\", \"ssl-port\": \"8443\", \"device\": \"NQ\", \"os\": \"" +
           Utilities::getOsDescription() + "\", \"ip\": [" + ipArray + "],\"agent\": \"" +
           Utilities::getUserAgent() + "\"}";
}

const std::vector<NetworkInterface> kTwo = {
    NetworkInterface("eth0", "192.168.1.5", "255.255.255.0"),
    NetworkInterface("wlan0", "10.1.2.3", "255.0.0.0"),
};
// The constructor takes name, address, mask, but the text lists name, mask, ip. The space before
// the closing brace is part of the layout.
const char* const kEth0 = "{\"name\": \"eth0\", \"mask\": \"255.255.255.0\", \"ip\": \"192.168.1.5\" }";
const char* const kWlan0 = "{\"name\": \"wlan0\", \"mask\": \"255.0.0.0\", \"ip\": \"10.1.2.3\" }";

}  // namespace

TEST(HostInfoTest, LayoutAndInterfaceFilter) {
    struct Case {
        std::vector<NetworkInterface> interfaces;
        const char* filter;
        std::string ip;
    } cases[] = {
        {{kTwo[0]}, "", kEth0},
        {kTwo, "", std::string(kEth0) + "," + kWlan0},
        {kTwo, "10.1.2.3", kWlan0},
        {kTwo, "10.9.9.9", ""},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expected(c.ip), buildMulticastMessage("2.3.4", "8080", "8443", c.filter, c.interfaces))
            << c.filter;
    }
}

TEST(HostInfoTest, EmptyHostOverrideStillListed) {
    const std::string text = buildMulticastMessage("2.3.4", "8080", "8443", "", {});
    // The override comes from the settings and not from an argument, so the empty form can be
    // checked only where none is configured.
    if (DataHandler::getSettings()->getHostOverride().empty()) {
        EXPECT_NE(std::string::npos, text.find("\"host-override\": \"\", "));
    }
}

TEST(HostInfoTest, ValuesCannotChangeTheJson) {
    EXPECT_EQ("a\\\"b\\\\c\\u000ad/e", escapeHostInfoValue("a\"b\\c\nd/e"));
    // Unescaped, this name would close its own string and add a member x, and the mask's last
    // backslash would swallow the closing quote.
    const std::vector<NetworkInterface> odd = {
        NetworkInterface("e\"th0\", \"x\": \"y", "192.168.1.5", "255.255.255.0\\")};
    const std::string text = buildMulticastMessage("1\"2", "80", "443", "", odd);
    JsonNode* root = Json::parse(text);
    ASSERT_NE(nullptr, root) << text;
    EXPECT_EQ("1\"2", Json::getString(root, "version", ""));
    const JsonNode* ip = Json::getItem(root, "ip");
    ASSERT_NE(nullptr, ip);
    ASSERT_NE(nullptr, ip->child);
    // Still one array element, whose name and mask read back unchanged and which has gained no
    // member x.
    EXPECT_EQ(nullptr, ip->child->next);
    EXPECT_EQ("e\"th0\", \"x\": \"y", Json::getString(ip->child, "name", ""));
    EXPECT_EQ("255.255.255.0\\", Json::getString(ip->child, "mask", ""));
    EXPECT_EQ(nullptr, Json::getItem(ip->child, "x"));
    // The caller owns the parsed tree. The ip node points into it, so the tree goes last.
    Json::deleteTree(root);
}
