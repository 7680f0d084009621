// The network root through a control session, end to end: the agent program
// as a process in fresh network and mount namespaces with the service double
// beside it, and a real smbd started in the agent's network namespace. A WAKE
// opens the session; the listings and descriptions of a server, its share and
// a file in it come from smbd through the device's network manager, the share
// mounted by the mount.cifs stand-in (which logs in to smbd and binds the
// served folder; /media, the mount root's parent, is a tmpfs of the agent's
// mount namespace); credentials given with RESOURCE_AUTHORIZE open a share
// the account's own password does not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "network/tests/SambaPeer.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::waitUntil;
using std::chrono::seconds;

namespace {

const seconds EVENT_TIMEOUT(60);
const seconds EXIT_TIMEOUT(30);

std::string children(int id, const std::string& path) {
    return controlCommand(id, "GET_CHILDREN", R"("childrenParams": {"path": ")" + path + R"("})");
}
std::string info(int id, const std::string& path) {
    return controlCommand(id, "GET_INFO", R"("infoParams": {"paths": [")" + path + R"("]})");
}

// The network tools present (the probe looks once, at start-up) and the
// mount root's parent private to the agent.
std::string networkPrelude(const AgentInstall& install, const service_double::Certificate&) {
    writeText(install.path("arp-scan"), "#!/bin/sh\n", 0755);
    return PRIVATE_MEDIA_LINE;
}

// The reply lines of the control log, in order.
std::vector<std::string> replies(const std::string& log) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = log.substr(start, nl - start);
        if (line.find("\"event\": \"reply\"") != std::string::npos) out.push_back(line);
    }
    return out;
}

// Runs the commands (JSON texts, each answered in turn) in one session of
// alice's device, smbd serving in the agent's namespace with her Samba
// password; every reply line in order, or none when the session did not
// answer them all.
std::vector<std::string> runSession(ChannelAgent& world, const std::string& sambaPassword,
                                    const std::vector<std::string>& commands) {
    tov_shared::testing_support::SambaOptions options;
    options.namespacePid = std::to_string(world.agent->pid());
    options.password = sambaPassword;
    tov_shared::testing_support::SambaPeer samba(options);
    EXPECT_TRUE(samba.isStarted()) << samba.log();
    writeText(samba.share() + "/a.txt", "hello\n", 0644);
    writeText(world.install.path("mount.cifs"), tov_shared::testing_support::bindingMountScript(samba.share()),
              0755);
    const int port = world.peer->port("control");
    EXPECT_GT(port, 0);
    std::string script = "CONTROL [{\"line\": \"{}\"}";
    for (const std::string& c : commands) script += ", " + c;
    EXPECT_EQ("OK", world.peer->admin(script + "]"));
    EXPECT_EQ(1, world.peer->push(wakeLine(port)));
    if (!waitUntil([&] { return replies(world.peer->controlLog()).size() >= commands.size(); }, EVENT_TIMEOUT)) {
        ADD_FAILURE() << "unanswered: " << world.peer->controlLog() << world.agent->output();
        return {};
    }
    return replies(world.peer->controlLog());
}

void expectReplies(const std::vector<std::string>& got, const std::vector<std::vector<std::string>>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        for (const std::string& part : expected[i])
            EXPECT_NE(got[i].find(part), std::string::npos) << part << " in " << got[i];
}

}  // namespace

TEST(NetworkSessionProcess, AServerItsShareAndAFileListAndDescribeThroughTheSession) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world("tok-N", false, networkPrelude);
    REQUIRE_CHANNEL_OPEN(world);
    // Her account's password is her Samba password: the credential the
    // device tries first.
    const std::vector<std::string> got =
        runSession(world, "Alice-Pass-1",
                   {children(1, "/Network/127.0.0.1"), info(2, "/Network/127.0.0.1"),
                    children(3, "/Network/127.0.0.1/pub"), info(4, "/Network/127.0.0.1/pub/a.txt"),
                    info(5, "/Network/127.0.0.1/pub"), children(6, "/Network/127.0.0.1/nothing")});
    expectReplies(got, {
        {R"(\"responseID\":1,\"rsp\":\"OK\")", R"(\"name\":\"pub\")", R"(\"name\":\"priv\")", R"(\"childCount\":2)"},
        {R"(\"responseID\":2,\"rsp\":\"OK\")", R"(\"name\":\"127.0.0.1\")", R"(\"isTraversable\":true)"},
        {R"(\"responseID\":3,\"rsp\":\"OK\")", R"(\"name\":\"a.txt\")", R"(\"childCount\":1)"},
        {R"(\"responseID\":4,\"rsp\":\"OK\")", R"(\"name\":\"a.txt\")", R"(\"size\":6)"},
        {R"(\"responseID\":5,\"rsp\":\"OK\")", R"(\"name\":\"pub\")", R"(\"isTraversable\":true)"},
        {R"(\"responseID\":6,\"rsp\":\"EXCEPTION\")", "does not exist"}});
    // The hidden share stays out of the listing; the share mounted once.
    if (!got.empty()) {
        EXPECT_EQ(got[0].find("admin$"), std::string::npos) << got[0];
    }
    EXPECT_EQ(readText(world.install.path("mount-runs")), "//127.0.0.1/pub\n//127.0.0.1/nothing\n");

    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
}

TEST(NetworkSessionProcess, CredentialsGivenInTheSessionOpenWhatTheAccountCannot) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world("tok-NC", false, networkPrelude);
    REQUIRE_CHANNEL_OPEN(world);
    // smbd knows alice by another password than her account's.
    const std::string password = "Samba-Pass-7";
    const std::vector<std::string> got = runSession(
        world, password,
        {children(1, "/Network/127.0.0.1"),
         controlCommand(2, "RESOURCE_AUTHORIZE",
                 R"("resourceAuthorizeParams": {"path": "/Network/127.0.0.1/priv", "user": "vtest_alice", )"
                 R"("domain": "", "password": ")" + password + R"("})"),
         children(3, "/Network/127.0.0.1/priv"), info(4, "/Network/127.0.0.1/priv/a.txt"),
         children(5, "/Network/127.0.0.1/pub")});
    expectReplies(got, {
        {R"(\"responseID\":1,\"rsp\":\"AUTH_REQUIRED\")", "Login failure for server: 127.0.0.1",
         "ERROR_TYPE_AUTH_REQUIRED"},
        {R"(\"responseID\":2,\"rsp\":\"OK\")"},
        {R"(\"responseID\":3,\"rsp\":\"OK\")", R"(\"name\":\"a.txt\")"},
        {R"(\"responseID\":4,\"rsp\":\"OK\")", R"(\"size\":6)"},
        {R"(\"responseID\":5,\"rsp\":\"OK\")", R"(\"name\":\"a.txt\")"}});
    // The given credential comes first for its share and, for the server's
    // other shares, before the account's own: each mounts at the first try.
    EXPECT_EQ(readText(world.install.path("mount-runs")), "//127.0.0.1/priv\n//127.0.0.1/pub\n");
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    EXPECT_EQ(world.agent->output().find(password), std::string::npos);
    // Neither the log nor a reply shows the password.
    EXPECT_EQ(world.peer->controlLog().find(password), std::string::npos);
}
