// The update check against the update-server double (TLS on loopback): a
// failed core download is counted and postponed without waiting, the next
// attempt after the delay installs the update; the clean-up steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UpdaterTestSupport.h"
#include "common/Utilities.h"
#include "common/tests/suite/TestPaths.h"
#include "tests/peer/ServiceDouble.h"
#include "updater/Installer.h"
#include "updater/Supervision.h"
#include "updater/UpdateCheck.h"

using namespace tov_shared;
using tov_shared::testing_support::pathExists;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;
namespace sd = service_double;

namespace {

const char* const kManifestPath = "/zcweb/device/ajax/update";

// A core archive of version 3.1.22 in the peer's folder; empty when it could
// not be made.
std::string makeCoreArchive(sd::TempDir& peer) {
    const std::string zip = peer.file("core.zip");
    writeText(peer.file("spec.json"),
              R"([{"name": "vessolinapp/"}, {"name": "vessolinapp/a.txt", "data": "a"},)"
              R"( {"name": "vessolin.3.1.22", "data": "new agent", "mode": 493}])");
    if (sd::run({"python3", "-I", "-S", std::string(TEST_SOURCE_DIR) + "/fixtures/make_zip.py", zip, peer.file("spec.json")}) != 0)
        return std::string();
    return zip;
}

// The double's routes: every manifest offers the core archive (its URL is
// filled in once the double's port is known), which coreReplies serve.
std::string offeringCore(const std::string& coreReplies) {
    return std::string("{\"") + kManifestPath +
           "\": {\"replies\": [{\"body\": \"{\\\"updates\\\":[{\\\"module\\\":\\\"core\\\","
           "\\\"url\\\":\\\"https://127.0.0.1:${port:https}/core.zip\\\"}]}\"}]}, "
           "\"/core.zip\": {\"replies\": " + coreReplies + "}}";
}

class UpdateCheckTest : public updater_test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        writeText(file("vessolin.connector"), "old agent");
        writeText(file("vessolin.version.2.0.0"), "");
        ::mkdir(file("vessolinapp").c_str(), 0755);
    }
    void TearDown() override {
        resolved_server.clear();
        ::unsetenv("SSL_CERT_FILE");
        InstallationTest::TearDown();
    }
};

TEST_F(UpdateCheckTest, AFailedDownloadIsPostponedThenRetried) {
    sd::TempDir peer;
    sd::Certificate certificate(peer);
    ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
    const std::string zip = makeCoreArchive(peer);
    ASSERT_FALSE(zip.empty());
    sd::ServiceDouble service(peer, certificate, offeringCore(R"([{"status": 404}, {"file": ")" + zip + R"("}])"));
    resolved_server = service.url(kManifestPath);

    std::string version = "2.0.0";
    EXPECT_EQ(checkForUpdate(version), CheckResult::Continue);
    EXPECT_EQ(version, "2.0.0");
    EXPECT_EQ(readAll(file("vessolin.update.status")),
              "version=2.0.0\nattempts=1\nfailed_at=" + std::to_string(clock.now) + "\n");
    EXPECT_EQ(service.requestsTo("/core.zip").size(), 1u);

    clock.now += 5;  // within the 30 s of one failure: no download, no wait
    EXPECT_EQ(checkForUpdate(version), CheckResult::Continue);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(service.requestsTo("/core.zip").size(), 1u);
    EXPECT_EQ(readAll(file("vessolin.connector")), "old agent");

    clock.now += 30;
    EXPECT_EQ(checkForUpdate(version), CheckResult::Continue);
    EXPECT_EQ(service.requestsTo("/core.zip").size(), 2u);
    EXPECT_EQ(version, "3.1.22");
    EXPECT_EQ(readAll(file("vessolin.connector")), "new agent");
    EXPECT_FALSE(pathExists(file("vessolin.update.status")));
    // Each request carried the module report.
    EXPECT_EQ(service.requestsTo(kManifestPath).size(), 3u);
    // The text the server is told names the version now installed.
    EXPECT_NE(Utilities::getUserAgent().find("(Release; 3.1.22)"), std::string::npos) << Utilities::getUserAgent();
}

TEST_F(UpdateCheckTest, ACoreUpdateWaitsWhileTheLastOneIsOnTrial) {
    sd::TempDir peer;
    sd::Certificate certificate(peer);
    ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
    const std::string zip = makeCoreArchive(peer);
    ASSERT_FALSE(zip.empty());
    sd::ServiceDouble service(peer, certificate, offeringCore(R"([{"file": ")" + zip + R"("}])"));
    resolved_server = service.url(kManifestPath);

    std::string version = "2.0.0";
    EXPECT_EQ(checkForUpdate(version), CheckResult::Continue);
    EXPECT_EQ(version, "3.1.22");
    CoreTrial trial;
    ASSERT_TRUE(readCoreTrial(trial));
    EXPECT_EQ(trial.previousVersion, "2.0.0");

    // Offered again while 3.1.22 has not yet run: nothing is fetched and the
    // backup still holds 2.0.0.
    EXPECT_EQ(checkForUpdate(version), CheckResult::Continue);
    EXPECT_EQ(service.requestsTo("/core.zip").size(), 1u);
    ASSERT_TRUE(readCoreTrial(trial));
    EXPECT_EQ(trial.previousVersion, "2.0.0");
    EXPECT_EQ(readAll(file("vessolinapp.old/.vessolin-agent-backup")), "old agent");
}

TEST_F(UpdateCheckTest, NothingInstalledAndNoCoreUpdateEndsTheUpdater) {
    resolved_server = "https://127.0.0.1:1/none";  // nothing listens there
    std::string version;
    EXPECT_EQ(checkForUpdate(version), CheckResult::NoVersion);
    version = "2.0.0";
    EXPECT_EQ(checkForUpdate(version), CheckResult::Continue);
}

TEST_F(UpdateCheckTest, CleanUpSteps) {
    writeText(file("updater"), "staged");
    EXPECT_TRUE(isUpdaterChangePending());
    for (const char* name : {"vessolin.3.1.20", "vessolin.3.1", "vessolin.version.2.0.0"}) writeText(file(name), "");
    clearStaleUpdateFiles();
    EXPECT_FALSE(pathExists(file("updater")));
    EXPECT_FALSE(isUpdaterChangePending());
    removeOlderVersions();
    EXPECT_FALSE(pathExists(file("vessolin.3.1.20")));
    EXPECT_TRUE(pathExists(file("vessolin.3.1")));
    EXPECT_TRUE(pathExists(file("vessolin.version.2.0.0")));
    EXPECT_TRUE(pathExists(file("vessolin.connector")));
    // An interrupted module update: its backup wins.
    for (const char* folder : {"doc_convert", "doc_convert.old", "doc_convert.del"}) ::mkdir(file(folder).c_str(), 0755);
    writeText(file("doc_convert/new.txt"), "half");
    writeText(file("doc_convert.old/old.txt"), "old");
    restoreFailedOptionalUpdate("doc_convert");
    EXPECT_EQ(readAll(file("doc_convert/old.txt")), "old");
    EXPECT_FALSE(pathExists(file("doc_convert/new.txt")));
    EXPECT_FALSE(pathExists(file("doc_convert.old")));
    EXPECT_FALSE(pathExists(file("doc_convert.del")));
    writeText(file("vessolin"), "updater");
    ::chmod(file("vessolin").c_str(), 0755);
    EXPECT_TRUE(canUpdateInPlace());
}

}  // namespace
