// The launcher's static side: service URL selection, the environment URL, the
// server environment check against an HTTPS peer on loopback trusted through
// SSL_CERT_FILE, and the update request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/Launcher.h"
#include "search/SearchManager.h"
#include "session/SessionManager.h"
#include "agent/ProcessState.h"
#include "agent/ExitProtocol.h"
#include "agent/tests/ServiceTestSupport.h"
#include "common/FileTools.h"
#include "common/ZavicLibrary.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"

using namespace agent_test;
using tov_shared::Launcher;
using tov_shared::testing_support::runForked;
namespace local_config = tov_shared::local_config;

namespace {

const char* const ENV_PATH = "/zcweb/app/public/ajax/env_info";

class UrlSelectionTest : public ::testing::Test {
protected:
    // The overrides and the debug flag are static and outlive a test, so each one is put back.
    // Otherwise the next test's production expectations would meet leftover values.
    void TearDown() override {
        local_config::OVERRIDE_REDIRECT_URL.clear();
        local_config::OVERRIDE_TRANSLATE_URL.clear();
        local_config::OVERRIDE_PKI_URL.clear();
        local_config::OVERRIDE_LOOKUP_URL.clear();
        tov_shared::ZavicLibrary::debug = false;
    }
};

TEST_F(UrlSelectionTest, OverrideThenDebugThenProduction) {
    // With no override set and debug off, each getter falls through to its production URL.
    EXPECT_EQ(Launcher::getRedirectURL(), local_config::REDIRECT_URL);
    EXPECT_EQ(Launcher::getTranslateURL(), local_config::TRANSLATE_URL);
    EXPECT_EQ(Launcher::getPKIURL(), local_config::PKI_URL);
    EXPECT_EQ(Launcher::getLookupURL(), local_config::LOOKUP_URL);

    tov_shared::ZavicLibrary::debug = true;
    EXPECT_EQ(Launcher::getRedirectURL(), local_config::DEBUG_REDIRECT_URL);
    EXPECT_EQ(Launcher::getTranslateURL(), local_config::DEBUG_TRANSLATE_URL);
    EXPECT_EQ(Launcher::getPKIURL(), local_config::DEBUG_PKI_URL);
    EXPECT_EQ(Launcher::getLookupURL(), local_config::DEBUG_LOOKUP_URL);

    local_config::OVERRIDE_REDIRECT_URL = "https://r.test/x";
    local_config::OVERRIDE_TRANSLATE_URL = "https://t.test/x";
    local_config::OVERRIDE_PKI_URL = "https://p.test:4007";
    local_config::OVERRIDE_LOOKUP_URL = "https://l.test/x";
    // An override wins whether debug is on or off, so the debug flag matters only while the
    // override is empty.
    for (bool debug : {true, false}) {
        tov_shared::ZavicLibrary::debug = debug;
        EXPECT_EQ(Launcher::getRedirectURL(), "https://r.test/x");
        EXPECT_EQ(Launcher::getTranslateURL(), "https://t.test/x");
        EXPECT_EQ(Launcher::getPKIURL(), "https://p.test:4007");
        EXPECT_EQ(Launcher::getLookupURL(), "https://l.test/x");
    }
}

TEST_F(UrlSelectionTest, ResolveWithoutMspGivesTheSelectedUrlsAndWithOneFails) {
    local_config::OVERRIDE_REDIRECT_URL = "https://r.test/x";
    std::string redirect, translate, pki;
    // An empty msp id needs no lookup, so the call succeeds with the selected URLs. Each URL is
    // chosen on its own: only the redirect is overridden here, and the other two stay at
    // production.
    EXPECT_TRUE(Launcher::resolveURLs(nullptr, "", redirect, translate, pki));
    EXPECT_EQ(redirect, "https://r.test/x");
    EXPECT_EQ(translate, local_config::TRANSLATE_URL);
    EXPECT_EQ(pki, local_config::PKI_URL);
    // The lookup service refuses the connection: the id is not converted.
    local_config::OVERRIDE_LOOKUP_URL = "https://127.0.0.1:9/lookup";
    EXPECT_FALSE(Launcher::resolveURLs(nullptr, "msp-1", redirect, translate, pki));
    // The failed call leaves the redirect as the earlier successful call set it.
    EXPECT_EQ(redirect, "https://r.test/x");
}

TEST(LauncherEnvironment, UrlNamesTheProtocolHostAndAlwaysThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://svc.test/zcweb/device/ajax/redirect", "https://svc.test:443/zcweb/app/public/ajax/env_info"},
        {"https://svc.test:8443/zcweb/device/ajax/redirect?a=b", "https://svc.test:8443/zcweb/app/public/ajax/env_info"},
        {"HTTPS://svc.test/x", "HTTPS://svc.test:443/zcweb/app/public/ajax/env_info"},
        {"http://svc.test/x", "http://svc.test:80/zcweb/app/public/ajax/env_info"},
    };
    for (const auto& c : cases) EXPECT_EQ(Launcher::environmentURL(c.first), c.second) << c.first;
}

TEST(LauncherEnvironment, EmptyUrlAsksNothingAndBadPortThrows) {
    std::string msp = "kept";
    bool av = true;
    // An empty URL gives an empty version and leaves the caller's msp value untouched.
    EXPECT_EQ(Launcher::checkServerEnvironment("", msp, av, nullptr), "");
    EXPECT_EQ(msp, "kept");
    // 44x3 is not a number. Unlike a failed request, which yields an empty version, a malformed
    // port reaches the caller as an exception.
    EXPECT_ANY_THROW(Launcher::checkServerEnvironment("https://svc.test:44x3/r", msp, av, nullptr));
}

// One canned reply, as status and body, with the version and msp id that must be read from it.
struct EnvCase {
    const char* name;
    int status;
    const char* body;
    const char* version;
    const char* msp;
};

class ServerEnvironmentTest : public ::testing::TestWithParam<EnvCase> {
protected:
    void SetUp() override { certificate = std::make_unique<LoopbackCertificate>(dir); }
    // The variable belongs to the whole process. Left set, it would point later tests at this
    // test's certificate, and the untrusted case depends on its absence.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    // Declared before the certificate, so the folder is destroyed after it.
    TempDir dir;
    std::unique_ptr<LoopbackCertificate> certificate;
};

TEST_P(ServerEnvironmentTest, ReadsVersionAndMspAndNeverAnAntivirusObligation) {
    const EnvCase& c = GetParam();
    EnvironmentPeer peer(dir, *certificate, c.status, c.body);
    ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
    std::string msp;
    bool av = false;  // an obligation in the reply must not set it
    // The query x=1 must not reach the peer: its log has to hold exactly one GET for the bare
    // environment path.
    const std::string version =
        Launcher::checkServerEnvironment(peer.url("/zcweb/device/ajax/redirect?x=1"), msp, av, nullptr);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(msp, c.msp);
    EXPECT_FALSE(av);
    EXPECT_EQ(peer.requests(), std::string("GET ") + ENV_PATH + "\n");
}

// Member names match in any case, so PROPS and Version still give 1.0. The ServerError body is a
// valid reply with version 3.4.5; the empty result shows that a 500 status discards the body. Text
// that is not JSON ends in the same empty values, without an exception.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServerEnvironmentTest,
    ::testing::Values(
        EnvCase{"VersionAndObligation", 200,
                R"({"props":{"version":"3.4.5"},"caps":{"ConnectorAVObl":true}})", "3.4.5", ""},
        EnvCase{"MembersIgnoreCase", 200, R"({"PROPS":{"Version":"1.0"},"Msp":{"ID":"msp-7"}})", "1.0",
                "msp-7"},
        EnvCase{"NotJson", 200, "<html>hello</html>", "", ""},
        EnvCase{"ServerError", 500, R"({"props":{"version":"3.4.5"}})", "", ""}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

TEST(LauncherEnvironment, UntrustedCertificateYieldsNothing) {
    TempDir dir;
    LoopbackCertificate certificate(dir);
    EnvironmentPeer peer(dir, certificate, 200, R"({"props":{"version":"3.4.5"}})");
    ::unsetenv("SSL_CERT_FILE");
    // The peer is the same as in the trusted cases, but nothing makes its certificate trusted now.
    std::string msp;
    bool av = false;
    EXPECT_EQ(Launcher::checkServerEnvironment(peer.url("/r"), msp, av, nullptr), "");
    // An empty log shows that the connection was given up before any request was sent, not merely
    // that the reply was ignored.
    EXPECT_EQ(peer.requests(), "");
}

// The session manager exists from construction, the trigger manager only once
// started; a shutdown without a start still closes the session manager, so no
// later control connection is taken.
TEST(LauncherServices, SessionManagerFromTheStartClosedByShutdown) {
    Launcher launcher("CODE-L", nullptr, "", 0, "Connect");
    ASSERT_NE(launcher.getSessionManager(), nullptr);
    EXPECT_EQ(launcher.getTriggerManager(), nullptr);
    EXPECT_FALSE(launcher.getSessionManager()->isClosed());
    // The session manager works with the launcher's own device settings from construction on.
    EXPECT_EQ(launcher.getSessionManager()->getDeviceSettings(), launcher.getDeviceSettings());
    launcher.shutdown();
    // Shutdown closes the session manager but does not destroy it, so the getter can still be used
    // afterwards.
    EXPECT_TRUE(launcher.getSessionManager()->isClosed());
}

// A shut-down device starts no search: its search manager is closed.
TEST(LauncherServices, ShutdownClosesTheSearchManager) {
    Launcher launcher("CODE-L", nullptr, "", 0, "Connect");
    // Fetched before the shutdown and used after it, so the launcher must keep the closed manager
    // alive until its own destruction.
    tov_shared::SearchManager* const searches = launcher.getSearchManager();
    ASSERT_NE(searches, nullptr);
    launcher.shutdown();
    const auto params =
        tov_shared::SearchStartParams::fromJSON(R"({"paths": ["/"], "expression": "x", "searchID": 5})");
    // A closed manager drops the request without an exception: nothing is counted, and id 5 cannot
    // be found.
    searches->startSearch(nullptr, params, {"/"});
    EXPECT_EQ(searches->getSearchCount(), 0u);
    EXPECT_EQ(searches->findSearch(5), nullptr);
}

// The program paths and the exit are process-wide: each case in a child.
TEST(LauncherUpdate, BlockedInUserModeAndOtherwiseLeavesTheSignalAndEnds) {
    // Created in the parent, so the folder is still there to inspect once the child has ended.
    TempDir dir;
    const std::string app = dir.file("vessolinapp");
    std::filesystem::create_directory(app);
    runForked([&] {
        tov_shared::FileTools::setPaths(dir.file("vessolin.connector"), "vessolinapp");
        // The forked child has to name its own thread as the main one. An exit requested on the
        // main thread ends the process directly, whereas one from another thread relies on
        // main_service running, and nothing runs it here.
        tov_shared::mainthread = tov_shared::currentThreadId();
        // The blocked call comes first because the allowed one does not return. Checking for the
        // file in between ties the signal found at the end to the second call.
        local_config::canUpdate = false;
        Launcher::update(false, false);  // returns: updates are not allowed
        EXPECT_FALSE(std::filesystem::exists(app + "/vzu-signal"));
        local_config::canUpdate = true;
        Launcher::update(false, false);  // ends the child with 0
        ADD_FAILURE() << "update returned although the signal file could be made";
    });
    // Checked in the parent, since no code in the child runs after a successful update. The file
    // must outlive the process that wrote it.
    EXPECT_TRUE(std::filesystem::exists(app + "/vzu-signal"));
}

}  // namespace
