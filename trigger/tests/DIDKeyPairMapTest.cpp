// The per-device key pairs: one stable key per identifier, pass-through for
// identifiers without a pair, and decryption of what the service encrypts
// with the handed-out public key. The service's side is peer/rsa_oaep.py, an
// RSA-OAEP encoder of its own. The key map only grows and is process-wide,
// so every case runs in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "trigger/DIDKeyPairMap.h"
#include "trigger/tests/ServiceCrypto.h"

using namespace tov_shared;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::runForked;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;


namespace {

const char* const kPemBegin = "-----BEGIN PUBLIC KEY-----\n";

// Logger into a folder of the child's own.
class LogCapture {
public:
    LogCapture() {
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("k", true, false, LOG_TRACE, 5, 1 << 24);
    }
    ~LogCapture() { ZLog::shutdown(); }
    std::string text() {
        ZLog::flush();
        return readAll(dir / "k.0.log");
    }

private:
    TempDir dir;
};

}  // namespace

TEST(DIDKeyPairMapTest, OneStableKeyPerIdentifier) {
    runForked([] {
        EXPECT_FALSE(DIDKeyPairMap::contains("DID-1"));
        const std::string first = DIDKeyPairMap::publicKey("DID-1");
        EXPECT_EQ(first.rfind(kPemBegin, 0), 0u) << first;
        EXPECT_TRUE(DIDKeyPairMap::contains("DID-1"));
        EXPECT_EQ(DIDKeyPairMap::publicKey("DID-1"), first);

        const std::string other = DIDKeyPairMap::publicKey("DID-2");
        EXPECT_EQ(other.rfind(kPemBegin, 0), 0u);
        EXPECT_NE(other, first);
        // Identifiers are compared bytewise.
        EXPECT_FALSE(DIDKeyPairMap::contains("did-1"));
        EXPECT_EQ(DIDKeyPairMap::publicKey("DID-1"), first);
    });
}

TEST(DIDKeyPairMapTest, EmptyIdentifierGetsNoKey) {
    runForked([] {
        LogCapture log;
        EXPECT_EQ(DIDKeyPairMap::publicKey(""), "");
        EXPECT_FALSE(DIDKeyPairMap::contains(""));
        EXPECT_NE(log.text().find("Request for public key made for empty DID, request aborted."),
                  std::string::npos);
    });
}

TEST(DIDKeyPairMapTest, IdentifierWithoutKeyPassesTextThrough) {
    runForked([] {
        LogCapture log;
        EXPECT_EQ(DIDKeyPairMap::decode("NEVER-SEEN", "c2VjcmV0"), "c2VjcmV0");
        EXPECT_EQ(DIDKeyPairMap::encode("NEVER-SEEN", "plain"), "plain");
        EXPECT_FALSE(DIDKeyPairMap::contains("NEVER-SEEN"));
        const std::string text = log.text();
        EXPECT_NE(text.find("Request to decode remote share data with an invalid DID: NEVER-SEEN"),
                  std::string::npos);
        EXPECT_NE(text.find("Request to encode remote share data with an invalid DID: NEVER-SEEN"),
                  std::string::npos);
    });
}

TEST(DIDKeyPairMapTest, ServiceCiphertextDecodesToThePlaintext) {
    runForked([] {
        const std::string pem = DIDKeyPairMap::publicKey("DID-S");
        // OAEP with SHA-1 takes at most 256 - 2 * 20 - 2 = 214 bytes.
        const std::vector<std::string> plain{"vtest_alice", "Alice-Pass-1", "", "WORKGROUP",
                                             "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", std::string(214, 'x')};
        const std::vector<std::string> cipher = trigger_test::serviceEncrypt(pem, plain);
        ASSERT_EQ(cipher.size(), plain.size()) << "rsa_oaep.py failed";
        for (size_t i = 0; i < plain.size(); ++i) {
            EXPECT_FALSE(cipher[i].empty());
            EXPECT_EQ(DIDKeyPairMap::decode("DID-S", cipher[i]), plain[i]) << "text " << i;
        }
        // The empty text is not a ciphertext: it stays empty.
        EXPECT_EQ(DIDKeyPairMap::decode("DID-S", ""), "");
        // encode is decode's counterpart.
        const std::string own = DIDKeyPairMap::encode("DID-S", "round trip");
        EXPECT_NE(own, "round trip");
        EXPECT_EQ(DIDKeyPairMap::decode("DID-S", own), "round trip");
    });
}

TEST(DIDKeyPairMapTest, CiphertextThatDoesNotDecryptThrows) {
    runForked([] {
        const std::string pem = DIDKeyPairMap::publicKey("DID-T");
        DIDKeyPairMap::publicKey("DID-U");
        const std::vector<std::string> cipher = trigger_test::serviceEncrypt(pem, {"for T only"});
        ASSERT_EQ(cipher.size(), 1u);
        EXPECT_EQ(DIDKeyPairMap::decode("DID-T", cipher[0]), "for T only");
        // Another identifier's key, a damaged ciphertext, text that is not base64.
        EXPECT_THROW(DIDKeyPairMap::decode("DID-U", cipher[0]), sgx_exception);
        std::string damaged = base64Decode(cipher[0]);
        damaged[100] = static_cast<char>(damaged[100] ^ 1);
        std::string encoded;
        base64Encode(damaged.data(), damaged.size(), encoded, true);
        EXPECT_THROW(DIDKeyPairMap::decode("DID-T", encoded), sgx_exception);
        EXPECT_THROW(DIDKeyPairMap::decode("DID-T", "not base64 at all!"), sgx_exception);
    });
}
