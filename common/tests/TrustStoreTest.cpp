// The trust store follows the system's trust locations while the process
// runs: a CA added to the bundle or to the certificate folder is trusted at
// the next connect, one taken away no longer is, and a location that cannot
// be read is logged with its TLS error code. Each case runs in a mount
// namespace of its own whose /etc/ssl/certs is a folder of the test's.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ForkedTest.h"
#include "HTTPSocketTestSupport.h"
#include "LogCapture.h"
#include "common/HTTPSocket.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;

class TrustStoreTest : public testing_support::TLSPeerTest {
protected:
    // Every case needs root for its mount namespace, a peer on the leaf
    // certificate that holds each connection, and the CA's hashed name.
    void SetUp() override {
        TLSPeerTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        peer = std::make_unique<PeerProcess>(std::vector<std::string>{
            PeerProcess::script("tls_server.py"), "--cert", certs->path("leaf", ".pem"), "--key",
            certs->path("leaf", ".key"), "--mode", "hold"});
        ASSERT_GT(peer->port, 0);
        hashed = hashedCaName();
        ASSERT_FALSE(hashed.empty());
    }
    // In a forked child: /etc/ssl/certs becomes the test's folder (empty at
    // first) and the environment names no trust location of its own, so the
    // store is read from the system's locations only.
    void useOwnCertificateFolder(const testing_support::TempDir& folder) {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(folder.path.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
    }
    std::string caText() const {
        std::ifstream in(certs->caFile(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The name OpenSSL's folder lookup looks for: the subject hash, ".0".
    std::string hashedCaName() const {
        FILE* file = std::fopen(certs->caFile().c_str(), "r");
        if (!file) return "";
        X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (!ca) return "";
        char name[32];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
        X509_free(ca);
        return name;
    }
    // Files replaced by system updates carry the time of the update.
    static void stamp(const std::string& path, time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    static bool connects(int port) {
        HTTPSocket socket(URL("https://127.0.0.1:" + std::to_string(port) + "/"), nullptr);
        const bool ok = socket.connect();
        socket.close(true);
        return ok;
    }

    std::unique_ptr<PeerProcess> peer;
    std::string hashed;  // the CA's name in a certificate folder
};

TEST_F(TrustStoreTest, ChangedTrustLocationsCountAtTheNextConnect) {
    testing_support::runForked([&] {
        const testing_support::TempDir folder;
        useOwnCertificateFolder(folder);
        const std::string bundle = folder / "ca-certificates.crt";
        {
            std::ofstream(bundle) << "";
        }
        stamp(bundle, 1000000);
        EXPECT_FALSE(connects(peer->port)) << "an empty bundle trusts the test CA";

        // The bundle updated: the CA is trusted from the next connect on.
        {
            std::ofstream(bundle, std::ios::app) << caText();
        }
        stamp(bundle, 1000100);
        EXPECT_TRUE(connects(peer->port)) << "the CA added to the bundle is not trusted";

        // Taken out of the bundle, put in the folder under its hashed name.
        {
            std::ofstream(bundle, std::ios::trunc) << "";
        }
        stamp(bundle, 1000200);
        {
            std::ofstream(folder / hashed) << caText();
        }
        stamp(folder.path, 1000200);
        EXPECT_TRUE(connects(peer->port)) << "the CA added to the folder is not trusted";

        // Removed from the folder: no longer trusted.
        ASSERT_EQ(::unlink((folder / hashed).c_str()), 0);
        stamp(folder.path, 1000300);
        EXPECT_FALSE(connects(peer->port)) << "the CA removed from the folder is still trusted";
        ::umount("/etc/ssl/certs");
    });
}

// A bundle that cannot be read: the warning names the TLS error by its
// category and number, and the connect goes on with what the other
// locations hold.
TEST_F(TrustStoreTest, AnUnreadableBundleIsLoggedWithItsErrorCode) {
    testing_support::runForked([&] {
        const testing_support::TempDir folder;
        useOwnCertificateFolder(folder);
        {
            std::ofstream(folder / hashed) << caText();
        }
        auto& log = testing_support::LogCapture::instance();
        log.mark();
        EXPECT_TRUE(connects(peer->port));
        const std::string text = log.text();
        const std::regex warning(
            R"(\[WARNING\] .*Error adding certificate bundle /etc/ssl/certs/ca-certificates\.crt : asio\.ssl:-?[1-9][0-9]*\n)");
        EXPECT_TRUE(std::regex_search(text, warning)) << text;
        ::umount("/etc/ssl/certs");
    });
}

}  // namespace
}  // namespace tov_shared
