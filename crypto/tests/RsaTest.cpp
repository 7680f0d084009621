// RSA key pairs, public key blobs, OAEP wrapping and signatures, checked
// against the openssl command-line tool.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/tests/suite/TestPaths.h"
#include "crypto/ZCrypto_OpenSSL.h"
#include "crypto/tests/CryptoTestUtil.h"

namespace tov_shared {
namespace {

using namespace crypto_test;

const std::string FIXTURES = std::string(TEST_SOURCE_DIR) + "/fixtures/";

// One generated key pair for the whole suite: generation is slow.
class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = ZCrypto::createProvider(false, "Default");
        pair = shared->generateAsymmetricKey();
        uint64_t length = 0;
        pairBlob = take(shared->exportAsymmetricPlatformBound(pair, length), length);
        publicBlob = take(shared->exportPublicKey(pair, length), length);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override { p.reset(ZCrypto::createProvider(false, "OpenSSL")); }

    // The private and public PEM texts of the key pair blob, as files.
    void writePems(const Bytes& blob) {
        auto nul = std::find(blob.begin(), blob.end(), 0);
        ASSERT_NE(nul, blob.end());
        writeFile((dir / "private.pem"), Bytes(blob.begin(), nul));
        writeFile((dir / "public-pkcs1.pem"), Bytes(nul + 1, blob.end() - 1));
        std::string pem = ZCrypto_OpenSSL::getPublicKeyPEM(publicBlob.data(), publicBlob.size());
        writeFile((dir / "public.pem"), textBytes(pem));
    }

    static ZCrypto* shared;
    static ZAsymmetricKeyHandle pair;
    static Bytes pairBlob;
    static Bytes publicBlob;
    std::unique_ptr<ZCrypto> p;
    TempDir dir;
};

ZCrypto* RsaTest::shared = nullptr;
ZAsymmetricKeyHandle RsaTest::pair = nullptr;
Bytes RsaTest::pairBlob;
Bytes RsaTest::publicBlob;

Bytes publicBlobOf(const Bytes& exponent, const Bytes& modulus) {
    Bytes blob = fromHex("52534131" "00080000");
    auto le = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le(static_cast<uint32_t>(exponent.size()));
    le(static_cast<uint32_t>(modulus.size()));
    le(0);
    le(0);
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}

TEST_F(RsaTest, PublicBlobLayout) {
    ASSERT_EQ(publicBlob.size(), 283u);
    EXPECT_EQ(toHex(Bytes(publicBlob.begin(), publicBlob.begin() + 27)),
              "52534131" "00080000" "03000000" "00010000" "00000000" "00000000" "010001");
    EXPECT_GE(publicBlob[27], 0x80);  // a full 2048-bit modulus, no leading zero
}

TEST_F(RsaTest, PublicBlobSizeMustMatchItsHeader) {
    Bytes longer = publicBlob;
    longer.push_back(0);
    Bytes shorter(publicBlob.begin(), publicBlob.end() - 1);
    Bytes cut(publicBlob.begin(), publicBlob.begin() + 10);
    Bytes huge = publicBlob;
    huge[12] = huge[13] = huge[14] = huge[15] = 0xFF;  // 24 + E + M must not wrap
    for (const Bytes* b : {&longer, &shorter, &cut, &huge}) {
        expectSgx([&] { p->importPublicKey(b->data(), b->size()); },
                  "Error importing public key, data size is not correct");
    }
    expectSgx([&] { p->importPublicKeyEncoded(""); },
              "Error importing public key, data size is not correct");
    // "UlNBMQ==" decodes to the magic alone.
    expectSgx([&] { p->importPublicKeyEncoded("UlNBMQAIAAADAAAA"); },
              "Error importing public key, data size is not correct");
}

TEST_F(RsaTest, WeakPublicKeysAreRefused) {
    const Bytes modulus(publicBlob.begin() + 27, publicBlob.end());
    Bytes small(128, 0xC5);  // 1024 bits
    Bytes almost(256, 0x35);  // 2046 bits
    struct Case {
        const char* name;
        Bytes exponent;
        Bytes modulus;
    } cases[] = {
        {"e=1", {0x01}, modulus},
        {"e=2", {0x02}, modulus},
        {"e=0", {0x00}, modulus},
        {"no exponent", {}, modulus},
        {"even e=65536", {0x01, 0x00, 0x00}, modulus},
        {"1024-bit modulus", {0x01, 0x00, 0x01}, small},
        {"2046-bit modulus", {0x01, 0x00, 0x01}, almost},
        {"no modulus", {0x01, 0x00, 0x01}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes blob = publicBlobOf(c.exponent, c.modulus);
        expectSgx([&] { p->importPublicKey(blob.data(), blob.size()); },
                  "Error importing public key, weak exponent or modulus");
    }
    Bytes e3 = publicBlobOf({0x03}, modulus);
    EXPECT_NE(p->importPublicKey(e3.data(), e3.size()), nullptr);
}

TEST_F(RsaTest, ImportedPublicKeyVerifiesThePairsSignatures) {
    ZAsymmetricKeyHandle pub = p->importPublicKey(publicBlob.data(), publicBlob.size());
    uint64_t length = 0;
    Bytes exported = take(p->exportPublicKey(pub, length), length);
    EXPECT_EQ(exported, publicBlob);

    Bytes digest(32, 0x42);
    Bytes signature = take(shared->signHash(pair, digest.data(), 32, length), length);
    EXPECT_EQ(length, 256u);
    p->verifySignature(pub, digest.data(), 32, signature.data(), signature.size());
    digest[5] ^= 1;
    expectSgx([&] { p->verifySignature(pub, digest.data(), 32, signature.data(), signature.size()); },
              "RSA_verify failed");
    expectSgx([&] { delete[] p->signHash(pub, digest.data(), 32, length); }, "RSA_sign failed");
}

TEST_F(RsaTest, SignatureArgumentChecks) {
    Bytes digest(32, 1), signature(256, 2);
    uint64_t length = 0;
    expectSgx([&] { delete[] p->signHash(pair, digest.data(), 0, length); }, "Attempt to sign empty data");
    expectSgx([&] { delete[] p->signHash(pair, nullptr, 32, length); }, "Attempt to sign empty data");
    expectSgx([&] { p->verifySignature(pair, digest.data(), 0, signature.data(), 256); },
              "Attempt to verify signature of empty data");
    expectSgx([&] { p->verifySignature(pair, digest.data(), 32, signature.data(), 0); },
              "Attempt to verify data with empty signature");
}

TEST_F(RsaTest, SignaturesAgreeWithOpenSSLTool) {
    writePems(pairBlob);
    const Bytes message = textBytes("GET /pki?command=authorize&device=abc");
    writeFile((dir / "message"), message);
    Bytes digest(32);
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);

    uint64_t length = 0;
    Bytes signature = take(shared->signHash(pair, digest.data(), digest.size(), length), length);
    writeFile((dir / "sig"), signature);
    std::string out;
    EXPECT_EQ(run("openssl dgst -sha256 -verify " + (dir / "public.pem") + " -signature " +
                      (dir / "sig") + " " + (dir / "message"),
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    ASSERT_EQ(run("openssl dgst -sha256 -sign " + (dir / "private.pem") + " -out " +
                  (dir / "tool-sig") + " " + (dir / "message")),
              0);
    Bytes toolSignature = readFile(dir / "tool-sig");
    p->verifySignature(pair, digest.data(), digest.size(), toolSignature.data(), toolSignature.size());
    EXPECT_EQ(toolSignature, signature);  // PKCS #1 v1.5 is deterministic

    // Other digest lengths are still wrapped as a SHA-256 DigestInfo.
    Bytes shortDigest(20, 0x77);
    Bytes shortSig = take(shared->signHash(pair, shortDigest.data(), 20, length), length);
    writeFile((dir / "short-sig"), shortSig);
    ASSERT_EQ(run("openssl pkeyutl -verifyrecover -pubin -inkey " + (dir / "public.pem") +
                  " -pkeyopt rsa_padding_mode:pkcs1 -in " + (dir / "short-sig") + " -out " +
                  (dir / "recovered")),
              0);
    EXPECT_EQ(toHex(readFile(dir / "recovered")),
              "3025300d06096086480165030402010500" "0414" + toHex(shortDigest));
    p->verifySignature(pair, shortDigest.data(), 20, shortSig.data(), shortSig.size());
}

TEST_F(RsaTest, KeyPairBlobIsTwoPkcs1PemTexts) {
    auto nul = std::find(pairBlob.begin(), pairBlob.end(), 0);
    ASSERT_NE(nul, pairBlob.end());
    const std::string priv(pairBlob.begin(), nul);
    const std::string pub(nul + 1, pairBlob.end() - 1);
    EXPECT_EQ(pairBlob.back(), 0);
    EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pub.find('\0'), std::string::npos);
    EXPECT_EQ(pairBlob.size(), priv.size() + pub.size() + 2);

    writePems(pairBlob);
    std::string out;
    EXPECT_EQ(run("openssl rsa -check -noout -in " + (dir / "private.pem"), &out), 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
    // The tool's own PKCS #1 forms of the same key are byte for byte ours.
    ASSERT_EQ(run("openssl rsa -traditional -in " + (dir / "private.pem") + " -out " +
                  (dir / "tool-private.pem")),
              0);
    EXPECT_EQ(readFile(dir / "tool-private.pem"), textBytes(priv));
    ASSERT_EQ(run("openssl rsa -in " + (dir / "private.pem") + " -RSAPublicKey_out -out " +
                  (dir / "tool-public.pem")),
              0);
    EXPECT_EQ(readFile(dir / "tool-public.pem"), textBytes(pub));
}

TEST_F(RsaTest, KeyPairBlobImportsEvenCutAfterItsFirstNul) {
    auto nul = std::find(pairBlob.begin(), pairBlob.end(), 0);
    Bytes cut(pairBlob.begin(), nul + 1);
    for (const Bytes* b : {&pairBlob, &cut}) {
        ZAsymmetricKeyHandle key = p->importAsymmetricPlatformBound(b->data(), b->size());
        uint64_t length = 0;
        EXPECT_EQ(take(p->exportPublicKey(key, length), length), publicBlob);
        EXPECT_EQ(take(p->exportAsymmetricPlatformBound(key, length), length), pairBlob);
    }
}

// A blob stored by an earlier run (made by the openssl tool) imports and is
// written back unchanged.
TEST_F(RsaTest, StoredKeyPairBlobRoundTrips) {
    Bytes stored = readFile(FIXTURES + "keypair.blob");
    ASSERT_FALSE(stored.empty());
    ZAsymmetricKeyHandle key = p->importAsymmetricPlatformBound(stored.data(), stored.size());
    uint64_t length = 0;
    EXPECT_EQ(take(p->exportAsymmetricPlatformBound(key, length), length), stored);
}

// A pair imported again (shared from the parsed keys, not decoded anew)
// outlives the first handle and leaves no error behind.
TEST_F(RsaTest, APairImportedAgainOutlivesTheFirstHandle) {
    ERR_clear_error();
    ZAsymmetricKeyHandle first = p->importAsymmetricPlatformBound(pairBlob.data(), pairBlob.size());
    ZAsymmetricKeyHandle again = p->importAsymmetricPlatformBound(pairBlob.data(), pairBlob.size());
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_NE(first, again);
    p->destroyAsymmetricKey(first);
    ZAsymmetricKeyHandle pub = p->importPublicKey(publicBlob.data(), publicBlob.size());
    const Bytes message = textBytes("credentials");
    uint64_t length = 0;
    const Bytes sealed = take(p->encryptDataAsymmetric(pub, message.data(), message.size(), length), length);
    EXPECT_EQ(take(p->decryptDataAsymmetric(again, sealed.data(), sealed.size(), length), length), message);
    EXPECT_EQ(take(p->exportAsymmetricPlatformBound(again, length), length), pairBlob);
}

TEST_F(RsaTest, PrivateKeyImportForms) {
    Bytes pkcs8 = readFile(FIXTURES + "pkcs8.pem");
    EXPECT_NE(p->importAsymmetricPlatformBound(pkcs8.data(), pkcs8.size()), nullptr);

    const std::string noKey = "Error importing asymmetric platform bound key, no RSA private key found";
    for (const char* name : {"ec.pem", "encrypted.pem"}) {
        Bytes other = readFile(FIXTURES + name);
        ASSERT_FALSE(other.empty()) << name;
        expectSgx([&] { p->importAsymmetricPlatformBound(other.data(), other.size()); }, noKey);
    }
    Bytes garbage = textBytes("-----BEGIN RSA PRIVATE KEY-----\nnot base64\n-----END RSA PRIVATE KEY-----\n");
    expectSgx([&] { p->importAsymmetricPlatformBound(garbage.data(), garbage.size()); }, noKey);
    // The public PEM after the first NUL is never read.
    auto nul = std::find(pairBlob.begin(), pairBlob.end(), 0);
    Bytes publicOnly(nul + 1, pairBlob.end());
    expectSgx([&] { p->importAsymmetricPlatformBound(publicOnly.data(), publicOnly.size()); }, noKey);
    expectSgx([&] { p->importAsymmetricPlatformBound(pairBlob.data(), 0); },
              "Attempt to import asymmetric key using empty data");
    expectSgx([&] { p->importAsymmetricPlatformBound(nullptr, 10); },
              "Attempt to import asymmetric key using empty data");
}

TEST_F(RsaTest, WrappedKeyDecryptsWithOpenSSLTool) {
    ZSymmetricKeyHandle key = p->generateSymmetricKey();
    ZAsymmetricKeyHandle pub = p->importPublicKey(publicBlob.data(), publicBlob.size());
    uint64_t length = 0;
    Bytes wrapped = take(p->exportWrappedSymmetricKey(pub, key, length), length);
    ASSERT_EQ(wrapped.size(), 256u);
    Bytes keyBlob = take(p->exportSymmetricKey(key, length), length);

    writePems(pairBlob);
    writeFile((dir / "wrapped"), wrapped);
    std::string out;
    ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + (dir / "private.pem") +
                      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"
                      " -pkeyopt rsa_mgf1_md:sha1 -in " + (dir / "wrapped") + " -out " +
                      (dir / "unwrapped"),
                  &out),
              0)
        << out;
    EXPECT_EQ(readFile(dir / "unwrapped"), keyBlob);

    Bytes plain = take(shared->decryptDataAsymmetric(pair, wrapped.data(), wrapped.size(), length), length);
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(plain, keyBlob);
}

// The PKI server wraps either a key data blob or a raw key.
TEST_F(RsaTest, ToolWrappedKeysImportAndDecrypt) {
    writePems(pairBlob);
    ZSymmetricKeyHandle original = p->generateSymmetricKey();
    uint64_t length = 0;
    Bytes blob = take(p->exportSymmetricKey(original, length), length);
    Bytes raw(blob.begin() + 12, blob.end());
    Bytes iv(12, 1), message = textBytes("content block"), tag(16);
    Bytes cipher = take(p->encryptData(original, iv.data(), 12, tag.data(), message.data(),
                                       message.size(), length),
                        length);
    for (const Bytes* secret : {&blob, &raw}) {
        writeFile((dir / "secret"), *secret);
        ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey " + (dir / "public.pem") +
                      " -pkeyopt rsa_padding_mode:oaep -in " + (dir / "secret") + " -out " +
                      (dir / "wrapped")),
                  0);
        Bytes wrapped = readFile(dir / "wrapped");
        ZSymmetricKeyHandle key = shared->importWrappedSymmetricKey(pair, wrapped.data(), wrapped.size(), "MS-SGX");
        Bytes back = take(shared->decryptData(key, iv.data(), 12, tag.data(), cipher.data(), cipher.size(), length),
                          length);
        EXPECT_EQ(back, message);
        shared->destroySymmetricKey(key);
    }
    expectSgx([&] { shared->importWrappedSymmetricKey(pair, nullptr, 256, ""); },
              "Attempt to import wrapped symmetric key using empty data");
    Bytes junk(256, 0x33);
    expectSgx([&] { shared->importWrappedSymmetricKey(pair, junk.data(), junk.size(), ""); },
              "Error decrypting data using privatge key, RSA_private_decrypt failed");
}

TEST_F(RsaTest, AsymmetricEncryptionFailures) {
    ZAsymmetricKeyHandle pub = p->importPublicKey(publicBlob.data(), publicBlob.size());
    uint64_t length = 5;
    Bytes tooLong(215, 1);  // OAEP-SHA-1 fits 214 bytes under a 2048-bit key
    expectSgx([&] { delete[] p->encryptDataAsymmetric(pub, tooLong.data(), tooLong.size(), length); },
              "Error encrypting data using public key, RSA_public_encrypt failed");
    EXPECT_EQ(length, 0u);
    Bytes fits(214, 1);
    Bytes c = take(p->encryptDataAsymmetric(pub, fits.data(), fits.size(), length), length);
    EXPECT_EQ(c.size(), 256u);
    expectSgx([&] { delete[] p->decryptDataAsymmetric(pub, c.data(), c.size(), length); },
              "Error decrypting data using privatge key, RSA_private_decrypt failed");
}

TEST_F(RsaTest, PublicKeyPem) {
    std::string pem = ZCrypto_OpenSSL::getPublicKeyPEM(publicBlob.data(), publicBlob.size());
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(pem.back(), '\n');
    EXPECT_EQ(pem.find('\0'), std::string::npos);
    writePems(pairBlob);
    std::string fromPublic, fromPrivate;
    ASSERT_EQ(run("openssl rsa -pubin -in " + (dir / "public.pem") + " -noout -modulus", &fromPublic), 0);
    ASSERT_EQ(run("openssl rsa -in " + (dir / "private.pem") + " -noout -modulus", &fromPrivate), 0);
    EXPECT_EQ(fromPublic, fromPrivate);
    Bytes cut(publicBlob.begin(), publicBlob.begin() + 10);
    expectSgx([&] { ZCrypto_OpenSSL::getPublicKeyPEM(cut.data(), cut.size()); },
              "Error importing public key, data size is not correct");
}

TEST_F(RsaTest, ReadPrivateKeyFile) {
    EXPECT_EQ(ZCrypto_OpenSSL::readPrivateKeyFile(dir / "missing.pem"), nullptr);
    writePems(pairBlob);
    EVP_PKEY* key = ZCrypto_OpenSSL::readPrivateKeyFile(dir / "private.pem");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);
    EXPECT_EQ(ZCrypto_OpenSSL::readPrivateKeyFile(dir / "public.pem"), nullptr);
}

}  // namespace
}  // namespace tov_shared
