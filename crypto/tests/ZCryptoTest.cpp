// Factory, symmetric keys with AES-256-GCM, HMAC-SHA256 hash keys, and the
// key lists with their log line.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "crypto/ZCrypto_OpenSSL.h"
#include "crypto/tests/CryptoTestUtil.h"

namespace tov_shared {
namespace {

using namespace crypto_test;

std::unique_ptr<ZCrypto> provider() { return std::unique_ptr<ZCrypto>(ZCrypto::createProvider(false, "OpenSSL")); }

TEST(ZCryptoFactory, AcceptsExactlyTheTwoNames) {
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"Default", true},  {"OpenSSL", true},   {"default", false}, {"DEFAULT", false},
                 {"openssl", false}, {"OPENSSL", false},  {"OpenSSL ", false}, {"Default ", false},
                 {"MS-SGX", false},  {"", false}};
    for (const Case& c : cases) {
        for (bool enclave : {false, true}) {
            std::unique_ptr<ZCrypto> p(ZCrypto::createProvider(enclave, c.name));
            EXPECT_EQ(p != nullptr, c.accepted) << "'" << c.name << "'";
            if (p) {
                EXPECT_EQ(p->getProviderName(), "OpenSSL");
                EXPECT_EQ(p->getProviderStatus(), 0);
            }
        }
    }
}

TEST(ZCryptoFactory, NoEnclaveWhateverVProSetting) {
    for (bool ignore : {true, false}) {
        ZCrypto::setIgnoreVPro(ignore);
        EXPECT_EQ(ZCrypto::ignoreVPro, ignore);
        EXPECT_FALSE(ZCrypto::isEnclaveAvailable());
    }
}

TEST(SymmetricKey, ExportWritesTheKeyDataBlob) {
    auto p = provider();
    const Bytes raw = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    ZSymmetricKeyHandle key = p->importSymmetricKey(raw.data(), raw.size());
    uint64_t length = 0;
    Bytes blob = take(p->exportSymmetricKey(key, length), length);
    ASSERT_EQ(length, 44u);
    EXPECT_EQ(toHex(blob), "4b44424d0100000020000000" + toHex(raw));

    ZSymmetricKeyHandle generated = p->generateSymmetricKey();
    Bytes other = take(p->exportSymmetricKey(generated, length), length);
    ASSERT_EQ(length, 44u);
    EXPECT_EQ(toHex(Bytes(other.begin(), other.begin() + 12)), "4b44424d0100000020000000");
    EXPECT_NE(other, blob);
}

TEST(SymmetricKey, ImportTakesBlobOrRawKeyOnly) {
    auto p = provider();
    Bytes blob(44);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(0xF0 ^ i);  // header is junk
    ZSymmetricKeyHandle fromBlob = p->importSymmetricKey(blob.data(), blob.size());
    ZSymmetricKeyHandle fromRaw = p->importSymmetricKey(blob.data() + 12, 32);
    uint64_t la = 0, lb = 0;
    Bytes a = take(p->exportSymmetricKey(fromBlob, la), la);
    Bytes b = take(p->exportSymmetricKey(fromRaw, lb), lb);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Bytes(a.begin() + 12, a.end()), Bytes(blob.begin() + 12, blob.end()));

    for (uint64_t size : {0, 31, 33, 43, 45}) {
        Bytes data(size + 1, 7);
        expectSgx([&] { p->importSymmetricKey(data.data(), size); },
                  "Error importing symmetric key, data size is invalid");
    }
}

struct GcmVector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
    const char* tag;
};

// The AES-256 cases of the GCM test vectors published by McGrew and Viega without
// additional data.
const GcmVector gcmVectors[] = {
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class GcmKnownAnswer : public ::testing::TestWithParam<GcmVector> {};

TEST_P(GcmKnownAnswer, EncryptsAndDecrypts) {
    const GcmVector& v = GetParam();
    auto p = provider();
    Bytes key = fromHex(v.key), iv = fromHex(v.iv), plain = fromHex(v.plain);
    ZSymmetricKeyHandle handle = p->importSymmetricKey(key.data(), key.size());
    uint8_t tag[16];
    uint64_t length = 99;
    Bytes cipher = take(p->encryptData(handle, iv.data(), static_cast<uint32_t>(iv.size()), tag,
                                       plain.data(), plain.size(), length),
                        length);
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(toHex(cipher), v.cipher);
    EXPECT_EQ(toHex(Bytes(tag, tag + 16)), v.tag);

    Bytes back = take(p->decryptData(handle, iv.data(), static_cast<uint32_t>(iv.size()), tag,
                                     cipher.data(), cipher.size(), length),
                      length);
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(Nist, GcmKnownAnswer, ::testing::ValuesIn(gcmVectors),
                         [](const auto& info) { return std::string(info.param.name); });

class GcmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        p = provider();
        key = p->generateSymmetricKey();
        plain = textBytes("The quick brown fox jumps over the lazy dog, twice over.");
        iv = fromHex("101112131415161718191a1b");
        cipher = take(p->encryptData(key, iv.data(), 12, tag, plain.data(), plain.size(), length), length);
    }
    void expectDecryptFails(ZSymmetricKeyHandle k, const Bytes& ivUsed, const uint8_t* tagUsed,
                            const Bytes& data) {
        uint64_t out = 77;
        expectSgx(
            [&] {
                delete[] p->decryptData(k, ivUsed.data(), static_cast<uint32_t>(ivUsed.size()),
                                        tagUsed, data.data(), data.size(), out);
            },
            "Error decrypting data, EVP_DecryptFinal_ex failed");
    }
    std::unique_ptr<ZCrypto> p;
    ZSymmetricKeyHandle key = nullptr;
    Bytes plain, iv, cipher;
    uint8_t tag[16];
    uint64_t length = 0;
};

TEST_F(GcmFixture, AnyAlterationFailsTheTag) {
    ASSERT_EQ(cipher.size(), plain.size());
    for (int bit = 0; bit < 128; bit += 37) {
        uint8_t bad[16];
        std::copy(tag, tag + 16, bad);
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        expectDecryptFails(key, iv, bad, cipher);
    }
    Bytes otherIv = iv;
    otherIv[0] ^= 1;
    expectDecryptFails(key, otherIv, tag, cipher);
    ZSymmetricKeyHandle otherKey = p->generateSymmetricKey();
    expectDecryptFails(otherKey, iv, tag, cipher);
    Bytes altered = cipher;
    altered.back() ^= 0x80;
    expectDecryptFails(key, iv, tag, altered);
}

TEST_F(GcmFixture, OtherIvGivesOtherTagAndLongIvsWork) {
    Bytes iv16 = fromHex("000102030405060708090a0b0c0d0e0f");
    uint8_t tag16[16];
    uint64_t out = 0;
    Bytes c16 = take(p->encryptData(key, iv16.data(), 16, tag16, plain.data(), plain.size(), out), out);
    EXPECT_NE(Bytes(tag, tag + 16), Bytes(tag16, tag16 + 16));
    EXPECT_NE(c16, cipher);
    Bytes back = take(p->decryptData(key, iv16.data(), 16, tag16, c16.data(), c16.size(), out), out);
    EXPECT_EQ(back, plain);
}

TEST_F(GcmFixture, DestroyedOrForeignHandleIsRefused) {
    auto other = provider();
    ZSymmetricKeyHandle foreign = other->generateSymmetricKey();
    uint8_t t[16];
    uint64_t out = 0;
    expectSgx([&] { delete[] p->encryptData(foreign, iv.data(), 12, t, plain.data(), plain.size(), out); },
              "Error encrypting data, EVP_EncryptInit_ex failed");
    p->destroySymmetricKey(key);
    expectSgx([&] { delete[] p->encryptData(key, iv.data(), 12, t, plain.data(), plain.size(), out); },
              "Error encrypting data, EVP_EncryptInit_ex failed");
    expectSgx([&] { delete[] p->decryptData(key, iv.data(), 12, tag, cipher.data(), cipher.size(), out); },
              "Error decrypting data, EVP_DecryptInit_ex failed");
    p->destroySymmetricKey(key);      // a second destroy is ignored
    p->destroySymmetricKey(foreign);  // not ours: left to its owner
    delete[] other->encryptData(foreign, iv.data(), 12, t, plain.data(), plain.size(), out);
    EXPECT_EQ(out, plain.size());
}

// A thread keeps contexts set up per key: a new key, even one given the
// address of a destroyed key, a failed tag check and a change of direction
// or IV length must never reuse what an earlier call left.
TEST_F(GcmFixture, ReusedContextsFollowTheKeyAndRecoverFromFailures) {
    uint8_t badTag[16];
    std::copy(tag, tag + 16, badTag);
    badTag[0] ^= 1;
    expectDecryptFails(key, iv, badTag, cipher);
    uint64_t out = 0;
    EXPECT_EQ(take(p->decryptData(key, iv.data(), 12, tag, cipher.data(), cipher.size(), out), out), plain);

    for (int round = 0; round < 8; ++round) {
        p->destroySymmetricKey(key);
        Bytes raw(32, static_cast<uint8_t>(round + 1));
        key = p->importSymmetricKey(raw.data(), raw.size());
        uint8_t t[16];
        Bytes c = take(p->encryptData(key, iv.data(), 12, t, plain.data(), plain.size(), out), out);
        // The same key and IV through a fresh provider give the same bytes.
        auto fresh = provider();
        ZSymmetricKeyHandle same = fresh->importSymmetricKey(raw.data(), raw.size());
        uint8_t t2[16];
        Bytes c2 = take(fresh->encryptData(same, iv.data(), 12, t2, plain.data(), plain.size(), out), out);
        EXPECT_EQ(c, c2) << round;
        EXPECT_EQ(Bytes(t, t + 16), Bytes(t2, t2 + 16)) << round;
        EXPECT_NE(c, cipher);
        Bytes iv16(16, static_cast<uint8_t>(round));
        uint8_t t16[16];
        Bytes c16 = take(p->encryptData(key, iv16.data(), 16, t16, plain.data(), plain.size(), out), out);
        EXPECT_EQ(take(p->decryptData(key, iv16.data(), 16, t16, c16.data(), c16.size(), out), out), plain);
        EXPECT_EQ(take(p->decryptData(key, iv.data(), 12, t, c.data(), c.size(), out), out), plain);
    }
}

// A download seals each block in the buffer it was read into: out may be
// the plaintext itself.
TEST_F(GcmFixture, SealingInPlaceGivesTheBytesOfASeparateBuffer) {
    Bytes block = plain;
    uint8_t t[16];
    EXPECT_EQ(plain.size(), p->encryptDataInto(key, iv.data(), 12, t, block.data(), block.size(), block.data()));
    EXPECT_EQ(cipher, block);
    EXPECT_EQ(Bytes(tag, tag + 16), Bytes(t, t + 16));
}

// Transfers encrypt with a shared provider while keys come and go.
TEST_F(GcmFixture, ConcurrentTransfersAndKeyChurn) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Bytes block(4096, 0x5A);
            for (int i = 0; i < 200; ++i) {
                uint8_t tg[16];
                uint64_t n = 0;
                Bytes c = take(p->encryptData(key, iv.data(), 12, tg, block.data(), block.size(), n), n);
                Bytes b = take(p->decryptData(key, iv.data(), 12, tg, c.data(), c.size(), n), n);
                if (b != block) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) p->destroySymmetricKey(p->generateSymmetricKey());
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

struct HmacVector {
    const char* name;
    std::string keyHex;
    std::string dataHex;
    const char* mac;
};

std::string repeatHex(const char* byte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += byte;
    return out;
}

std::string hexOf(const std::string& text) { return toHex(textBytes(text)); }

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated value).
const HmacVector hmacVectors[] = {
    {"case1", repeatHex("0b", 20), hexOf("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"case2", hexOf("Jefe"), hexOf("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"case3", repeatHex("aa", 20), repeatHex("dd", 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"case4", "0102030405060708090a0b0c0d0e0f10111213141516171819", repeatHex("cd", 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"case6", repeatHex("aa", 131), hexOf("Test Using Larger Than Block-Size Key - Hash Key First"),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"case7", repeatHex("aa", 131),
     hexOf("This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

class HmacKnownAnswer : public ::testing::TestWithParam<HmacVector> {};

TEST_P(HmacKnownAnswer, WholeAndInPieces) {
    const HmacVector& v = GetParam();
    auto p = provider();
    Bytes key = fromHex(v.keyHex), data = fromHex(v.dataHex);
    for (size_t piece : {data.size(), size_t(7), size_t(1)}) {
        ZHashKeyHandle h = p->generateHashKey(key.data(), static_cast<uint32_t>(key.size()));
        for (size_t at = 0; at < data.size(); at += piece) {
            p->hashData(h, data.data() + at, std::min(piece, data.size() - at));
        }
        uint64_t length = 0;
        Bytes mac = take(p->finishHash(h, length), length);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(toHex(mac), v.mac) << "piece " << piece;
        p->destroyHashKey(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc4231, HmacKnownAnswer, ::testing::ValuesIn(hmacVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HashKey, EmptyDataAndDoubleDestroy) {
    auto p = provider();
    Bytes key(32, 1);
    ZHashKeyHandle h = p->generateHashKey(key.data(), 32);
    expectSgx([&] { p->hashData(h, key.data(), 0); }, "Attempt to hash empty data");
    expectSgx([&] { p->hashData(h, nullptr, 4); }, "Attempt to hash empty data");
    p->destroyHashKey(h);
    p->destroyHashKey(h);  // not in the list any more: no second free
    p->destroyHashKey(nullptr);
}

// Reads everything the logger wrote so far (inside a forked child).
std::string loggedText() {
    ZLog::flush();
    std::string all;
    for (const std::string& path : ZLog::getLogFiles()) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

std::string lastLineWith(const std::string& text, const std::string& needle) {
    size_t at = text.rfind(needle);
    if (at == std::string::npos) return "";
    size_t begin = text.rfind('\n', at);
    size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - begin - 1);
}

// Runs body in a forked child whose logger writes files at level into a
// private folder; body's scope ends (and its provider with it) before the
// logger shuts down.
template <class Body>
void withFileLog(int level, Body&& body) {
    TempDir dir;
    testing_support::runForked([&] {
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("crypto", true, false, level, 3, 50 * 1024 * 1024);
        body();
        ZLog::shutdown();
    });
}

TEST(KeyLists, CountLineFollowsEveryChange) {
    withFileLog(LOG_TRACE, [&] {
        auto p = provider();
        const std::string prefix = "Crypto key counts, Open SSL provider: ";
        Bytes raw(32, 9);
        ZSymmetricKeyHandle s1 = p->generateSymmetricKey();
        ZSymmetricKeyHandle s2 = p->importSymmetricKey(raw.data(), raw.size());
        ZAsymmetricKeyHandle a1 = p->generateAsymmetricKey();
        uint64_t length = 0;
        Bytes blob = take(p->exportPublicKey(a1, length), length);
        ZAsymmetricKeyHandle a2 = p->importPublicKey(blob.data(), blob.size());
        ZHashKeyHandle h = p->generateHashKey(raw.data(), 32);
        std::string line = lastLineWith(loggedText(), prefix);
        EXPECT_NE(line.find(", symmetric keys=2, asymmetric keys=2, hash keys=1"), std::string::npos)
            << line;
        std::ostringstream self;
        self << static_cast<const void*>(p.get());
        EXPECT_NE(line.find(prefix + self.str() + ","), std::string::npos) << line;

        p->destroySymmetricKey(s1);
        p->destroySymmetricKey(s2);
        p->destroyAsymmetricKey(a1);
        p->destroyAsymmetricKey(a2);
        p->destroyHashKey(h);
        line = lastLineWith(loggedText(), prefix);
        EXPECT_NE(line.find(", symmetric keys=0, asymmetric keys=0, hash keys=0"), std::string::npos)
            << line;

        size_t before = loggedText().size();
        p->destroySymmetricKey(nullptr);
        std::string added = loggedText().substr(before);
        EXPECT_NE(added.find(prefix), std::string::npos) << added;
    });
}

TEST(KeyLists, FailedDecryptLogsTheErrorQueueFirst) {
    withFileLog(LOG_ERROR, [&] {
        auto p = provider();
        ZSymmetricKeyHandle key = p->generateSymmetricKey();
        Bytes data(100, 3), iv(12, 4);
        uint8_t tag[16] = {};
        uint64_t length = 0;
        expectSgx([&] { delete[] p->decryptData(key, iv.data(), 12, tag, data.data(), 100, length); },
                  "Error decrypting data, EVP_DecryptFinal_ex failed");
        std::string line = lastLineWith(loggedText(), "Error message in ");
        EXPECT_NE(line.find("Error message in decryptData: "), std::string::npos) << line;
        EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
    });
}

// The lines of an import, a pair's first (decoded) and its next (shared from
// the parsed keys), from the level on.
TEST(KeyLists, ASecondImportLogsAsTheFirst) {
    withFileLog(LOG_TRACE, [&] {
        auto p = provider();
        // A pair of its own: no earlier import in this process read it.
        ZAsymmetricKeyHandle made = p->generateAsymmetricKey();
        uint64_t length = 0;
        const Bytes blob = take(p->exportAsymmetricPlatformBound(made, length), length);
        p->destroyAsymmetricKey(made);
        std::vector<std::string> rounds;
        for (int round = 0; round < 2; ++round) {
            const size_t before = loggedText().size();
            p->destroyAsymmetricKey(p->importAsymmetricPlatformBound(blob.data(), blob.size()));
            std::istringstream added(loggedText().substr(before));
            std::string lines;
            for (std::string line; std::getline(added, line);) {
                // Without the time stamp.
                const size_t level = line.find(" [");
                lines += (level == std::string::npos ? line : line.substr(level)) + "\n";
            }
            rounds.push_back(lines);
        }
        EXPECT_NE(rounds[0].find("Importing asymmetric key blob, size=" + std::to_string(blob.size())),
                  std::string::npos)
            << rounds[0];
        EXPECT_EQ(rounds[1], rounds[0]);
    });
}

}  // namespace
}  // namespace tov_shared
