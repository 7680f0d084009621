// The optional-module report and the manifest's handling, with optional
// archives served by the update-server double over TLS on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UpdaterTestSupport.h"
#include "tests/peer/ServiceDouble.h"
#include "updater/UpdateManifest.h"

using namespace tov_shared;
using tov_shared::testing_support::pathExists;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;
namespace sd = service_double;

namespace {

// Follows a manifest through processUpdateReport, which installs optional modules itself but only
// hands back the URL of the core entry for its caller to use. The opposite direction, the report
// of installed modules, is built from the marker files in the module folders. The last test joins
// the two: a module installed from a manifest must then appear in the report.
class UpdateManifestTest : public updater_test::InstallationTest {};

TEST_F(UpdateManifestTest, ReportNamesTheModulesPresent) {
    EXPECT_EQ(buildOptionalUpdateJson(), "[]");
    ::mkdir(file("doc_convert").c_str(), 0755);
    EXPECT_EQ(buildOptionalUpdateJson(), "[]");  // no marker
    writeText(file("doc_convert/version_"), "");
    // The version is whatever follows "version_" in the marker's name, so a bare prefix still
    // reports the module, with an empty version.
    EXPECT_EQ(buildOptionalUpdateJson(), R"([{"module":"doc_convert","version":""}])");
    ::unlink(file("doc_convert/version_").c_str());
    writeText(file("doc_convert/version_4.5.6"), "ignored content");
    EXPECT_EQ(buildOptionalUpdateJson(), R"([{"module":"doc_convert","version":"4.5.6"}])");
    EXPECT_EQ(getOptionalUpdateEntry("missing"), "");
}

TEST_F(UpdateManifestTest, CoreEntriesAndModuleNames) {
    // Letter case is ignored, but the whole name must match: a trailing blank or an extra letter
    // makes it another module.
    EXPECT_TRUE(isCoreModule({"", "CoRe", ""}));
    EXPECT_FALSE(isCoreModule({"", "core ", ""}));
    EXPECT_FALSE(isCoreModule({"", "cores", ""}));
    // Of two core entries the later wins, so the first case gives 2.zip. Keys match in any case
    // and "updates" may be an object as well as an array. An entry that is no object, or a URL
    // that is no string, yields nothing.
    struct Case {
        const char* manifest;
        const char* core;
    } cases[] = {
        {R"({"updates":[{"module":"core","url":"https://a.test/1.zip"},{"MODULE":"CORE","URL":"https://a.test/2.zip"}]})",
         "https://a.test/2.zip"},
        {R"({"UPDATES":{"x":{"module":"Core","url":"https://a.test/3.zip"}}})", "https://a.test/3.zip"},
        {R"({"updates":[7, {"module":"core","url":5}]})", ""},
        {R"({"other":[{"module":"core","url":"https://a.test/1.zip"}]})", ""},
        // An optional entry whose URL does not read is skipped, not fatal.
        {R"({"updates":[{"module":"doc_convert","url":"https://a.thttps://a.test/bad.zip"},{"module":"core","url":"https://a.test/4.zip"}]})",
         "https://a.test/4.zip"},
        {"not json", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(processUpdateReport(c.manifest), c.core) << c.manifest;
}

TEST_F(UpdateManifestTest, OptionalEntriesAreInstalledAtOnce) {
    sd::TempDir peer;
    // The double serves TLS with this certificate, and SSL_CERT_FILE makes the client accept it.
    // The folder is declared first because the certificate and the double both use it.
    sd::Certificate certificate(peer);
    ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
    const std::string zip = peer.file("module.zip");
    // The marker lies at the top of the archive, so unpacking into the module's folder puts it
    // where the report looks.
    ASSERT_EQ(sd::run({"python3", "-I", "-S", "-c",
                       "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                       "z.writestr('version_2.0.0','')\nz.writestr('bin/','')\nz.writestr('bin/tool','t')\nz.close()",
                       zip}),
              0);
    // Both routes serve the same good archive, so a missing request for /bad.zip can only come
    // from the entry's module name.
    sd::ServiceDouble service(peer, certificate,
                              "{\"/doc.zip\": {\"replies\": [{\"file\": \"" + zip + "\"}]}, "
                              "\"/bad.zip\": {\"replies\": [{\"file\": \"" + zip + "\"}]}}");
    const std::string record = file("hooks.log");
    ::mkdir(file("vessolinapp").c_str(), 0755);
    writeText(file("vessolinapp/process.sh"), "#!/bin/sh\necho \"$*\" >> '" + record + "'\n");
    ::chmod(file("vessolinapp/process.sh").c_str(), 0755);
    const std::string doc = service.url("/doc.zip");
    const std::string bad = service.url("/bad.zip");
    // Only doc_convert may be installed. The other optional names would leave the installation
    // folder, contain a blank, or overwrite the application's own folder.
    const std::string manifest = "{\"updates\":[{\"module\":\"doc_convert\",\"version\":\"2.0.0\",\"url\":\"" + doc +
                                 "\"},{\"module\":\"../x\",\"url\":\"" + bad + "\"},{\"module\":\"a b\",\"url\":\"" + bad +
                                 "\"},{\"module\":\"vessolinapp\",\"url\":\"" + bad +
                                 "\"},{\"module\":\"core\",\"url\":\" https://a.test/core.zip \"}]}";
    // The core URL comes back with its blanks untouched, so trimming is left to the caller.
    EXPECT_EQ(processUpdateReport(manifest), " https://a.test/core.zip ");
    EXPECT_EQ(readAll(file("doc_convert/bin/tool")), "t");
    EXPECT_TRUE(pathExists(file("doc_convert/version_2.0.0")));
    EXPECT_FALSE(pathExists(file("optional.zip")));
    // Exactly one hook call on each side of the installation, and none for the refused names.
    EXPECT_EQ(readAll(record), "preprocess doc_convert\npostprocess doc_convert\n");
    EXPECT_EQ(service.requestsTo("/doc.zip").size(), 1u);
    EXPECT_TRUE(service.requestsTo("/bad.zip").empty());
    EXPECT_EQ(buildOptionalUpdateJson(), R"([{"module":"doc_convert","version":"2.0.0"}])");
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
