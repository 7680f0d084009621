// The PKI client against the service double's PKI server (TLS on loopback,
// python3-cryptography): the request sequence of a new device and of a known
// one, with every signature verified by the double; a repeated 401; an
// authorize reply without an authorisation; the signed texts pinned; the IV
// rule checked by decrypting a block with Python's AES-GCM.
//
// Every case runs in a forked child: the handler's key material is
// process-wide, and each case starts without any.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "common/Exceptions.h"
#include "common/Json.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/ThreadCount.h"
#include "common/tests/suite/TestPaths.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "data/PKIHandler.h"
#include "shared/lightAPI/JsonTree.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
namespace sd = service_double;

namespace {

// Used twice by the fixture, as the route name in the double's configuration and as the path of
// the URL the client is given, so the two cannot drift apart.
const char* const kPkiPath = "/pki";
// 18 bytes: "token-iv-bytes-123"; the IV is its first 12.
const std::string kToken = "dG9rZW4taXYtYnl0ZXMtMTIz";

// One request as the double logged it. The expectations read this rather than the handler's state,
// so they check what went over the wire.
struct PkiEntry {
    std::string cmd;
    bool verified = false;
    int status = 0;
    std::string json;
    std::string authorization;
    std::string key;
    std::string ident, vaultreed, crypto, quote;
    int hmacSize = 0;
};

// Reads the whole log again on every call. The file lives in the fixture's folder and grows over
// the entire test, so entries made by an earlier child keep their indices and a later child's
// entries follow them.
std::vector<PkiEntry> pkiLog(const sd::TempDir& dir) {
    std::vector<PkiEntry> out;
    std::istringstream lines(sd::readFinishedLines(dir.file("pki.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        const JsonTree tree = parseTree(line);
        PkiEntry e;
        e.cmd = Json::getString(tree.get(), "cmd", "");
        e.verified = Json::getBool(tree.get(), "verified", false);
        e.status = static_cast<int>(Json::getInt(tree.get(), "status", 0));
        e.json = Json::getString(tree.get(), "json", "");
        e.authorization = Json::getString(tree.get(), "authorization", "");
        e.key = Json::getString(tree.get(), "key", "");
        e.ident = Json::getString(tree.get(), "ident", "");
        e.vaultreed = Json::getString(tree.get(), "vaultreed", "");
        e.crypto = Json::getString(tree.get(), "crypto", "");
        // The fallback is "?" and not "", because the tests expect an empty quote to be sent: a
        // request without the member would otherwise look the same as one with an empty value.
        e.quote = Json::getString(tree.get(), "quote", "?");
        e.hmacSize = static_cast<int>(Json::getInt(tree.get(), "hmac_size", 0));
        out.push_back(e);
    }
    return out;
}

// The logged json is itself JSON text held in a string, so the public key takes a second parse. A
// missing member reads as "", which the tests rule out separately.
std::string publicKeyOf(const PkiEntry& e) { return Json::getString(parseTree(e.json).get(), "public_key", ""); }

// Two lower-case digits a byte, high half first: 0x0f gives "0f", never "f". The fixed width keeps
// the text unambiguous for Python and comparable with its output.
std::string hex(const uint8_t* bytes, uint64_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The plain text's hex as Python's AES-GCM decrypts the block, or "".
std::string pythonDecrypt(const sd::TempDir& dir, const std::string& keyHex, const std::string& ivText,
                          const std::string& tagHex, const std::string& cipherHex) {
    const std::string out = dir.file("gcm.out");
    // The IV goes over as its base64 text, while key, tag and cipher text go as hex. A shell is
    // needed for the redirection into the output file.
    const std::string command = "python3 '" + std::string(PROJECT_SOURCE_DIR) + "/tests/peer/pki_routes.py' gcm " +
                                keyHex + " '" + ivText + "' " + tagHex + " " + cipherHex + " > '" + out + "'";
    // A failed run yields "", which cannot equal the hex of a non-empty plain text, so the
    // caller's comparison fails.
    if (sd::run({"sh", "-c", command}) != 0) return "";
    // Trailing newlines are dropped afterwards because the caller compares the hex exactly.
    std::string text = sd::readText(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Without these three values the handler starts as an unregistered device. Call it inside the
// forked child before the first key request; otherwise settings inherited from the parent could
// change the request sequence.
void clearDeviceSettings() {
    CfgSettings* s = DataHandler::getSettings();
    s->setHmacMS("");
    s->setAuthPBKMS("");
    s->setAuthorization("");
}

// The double runs beside the forked children and is reached through url. Members are destroyed in
// reverse order, so the service goes before the certificate it was given, and the folder both were
// built with goes last.
class PKIHandlerTest : public ::testing::Test {
protected:
    // Must run before runForked, since the child inherits url and the environment at the fork. The
    // options are JSON text set in as the value of "pki": the default gives {"/pki": {"pki": {}}}.
    void start(const std::string& options = "{}") {
        // Made first, because both the trust setting and the service need it. OpenSSL takes its
        // default trusted certificates from SSL_CERT_FILE, which lets the client accept the
        // double's certificate.
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
        service = std::make_unique<sd::ServiceDouble>(
            dir, *certificate, std::string("{\"") + kPkiPath + "\": {\"pki\": " + options + "}}");
        url = service->url(kPkiPath);
    }
    // Keeps later tests in this process from looking for a certificate in a folder that is about
    // to go. Unsetting an absent variable does no harm, which covers a test that never called
    // start.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    sd::TempDir dir;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
    std::string url;
};

// These texts are signed, and a signature covers the exact bytes. The space before each comma
// therefore matters as much as the values: another spacing is another signed text.
TEST(PKIHandlerTexts, SignedTextsKeepTheirExactForm) {
    // The base64 characters +, / and = must pass through unescaped.
    EXPECT_EQ(PKIHandler::getKeyJson("tok+/=", false, "UlNBMQ=="),
              R"({"client_vaultreed":"none" ,"token":"tok+/=" ,"public_key":"UlNBMQ=="})");
    EXPECT_EQ(PKIHandler::getKeyJson("t", true, "k"),
              R"({"client_vaultreed":"required" ,"token":"t" ,"public_key":"k"})");
    EXPECT_EQ(PKIHandler::authorizeJson("", "PK", "T1", "H/2="),
              R"({"quote":"" ,"public_key":"PK" ,"hmac_token":"T1" ,"hmac":"H/2="})");
    // A quote in a value cannot add a member.
    const std::string text = PKIHandler::getKeyJson(R"(a","evil":"1)", false, "k");
    // Unescaped, this value would close the token's string and open a second member. Parsed back,
    // it has to come out whole as the token.
    const JsonTree tree = parseTree(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(Json::getString(tree.get(), "token", ""), R"(a","evil":"1)");
    EXPECT_EQ(Json::getItem(tree.get(), "evil"), nullptr);
}

// Every value is written as the tree printer writes a string node: escaped,
// and only up to its first NUL.
TEST(PKIHandlerTexts, ValuesReadAsTheTreePrinterWritesThem) {
    // The expected text comes from the tree printer itself. It brings its own quotation marks,
    // which is why the raw strings below have none around the values.
    const auto printed = [](const std::string& value) { return printTree(Json::createString(value)); };
    // The length 12 in the NUL case is needed: 6 + 1 + 5 characters. Without it the constructor
    // would stop at the NUL and the case would test plain "before". The last value doubles when
    // escaped, from 3000 characters to 6000 plus the enclosing quotes.
    const std::string values[] = {"",
                                  R"(quote " and backslash \ )",
                                  "controls \b\f\n\r\t \x01 \x1f end",
                                  "delete \x7f, UTF-8 \xc3\xa9, bytes \xff\xfe",
                                  std::string("before\0after", 12),
                                  std::string(3000, '"')};
    for (const std::string& value : values) {
        // Only the start of the value is shown on failure, as the longest has 3000 characters.
        EXPECT_EQ(PKIHandler::getKeyJson(value, true, value),
                  R"({"client_vaultreed":"required" ,"token":)" + printed(value) + R"( ,"public_key":)" +
                      printed(value) + "}")
            << value.substr(0, 40);
        EXPECT_EQ(PKIHandler::authorizeJson(value, "PK", value, "H"),
                  R"({"quote":)" + printed(value) + R"( ,"public_key":"PK" ,"hmac_token":)" + printed(value) +
                      R"( ,"hmac":"H"})")
            << value.substr(0, 40);
    }
}

// Two children play one device before and after a restart. The first makes four log entries: a
// refused key request, the authorize, the repeated request, and one request by a second handler.
// The restarted one adds a fifth.
TEST_F(PKIHandlerTest, NewDeviceRegistersThenAKnownDeviceAsksOnce) {
    start();
    // A child's memory is gone when it ends, so the secrets reach the next child through this
    // file.
    const std::string stored = dir.file("stored.txt");
    testing_support::runForked([&] {
        clearDeviceSettings();
        PKIHandler handler(nullptr, false);
        std::string authorization;
        bool renewed = false;
        const ZSymmetricKeyHandle key = handler.CmdGetKey(kToken, url, authorization, 0x01, &renewed, false);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(renewed);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(authorization.rfind("auth-", 0), 0u) << authorization;
        CfgSettings* s = DataHandler::getSettings();
        // 32 bytes in base64 make 11 groups of four characters, padding included: 44.
        EXPECT_EQ(s->getHmacMS().size(), 44u);
        EXPECT_EQ(base64Decode(s->getHmacMS()).size(), 32u);
        EXPECT_FALSE(s->getAuthPBKMS().empty());

        // One block, checked against the key the double handed out.
        const std::string plain = "block of plain text";
        uint8_t tag[16];
        uint64_t n = 0;
        // The returned array is owned by the caller. Encrypt also fills the 16-byte tag and sets
        // n, which equals the plain size because GCM adds no padding.
        std::unique_ptr<uint8_t[]> cipher(handler.encrypt(
            key, kToken, tag, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), n));
        ASSERT_EQ(n, plain.size());
        // Read while the child still runs: the refused request, the authorize and the repeat are
        // there, and the last one holds the key that was handed out.
        const auto log = pkiLog(dir);
        ASSERT_EQ(log.size(), 3u);
        // An independent implementation must recover the text. A round trip through the handler
        // alone would also pass if encrypt and decrypt shared the same wrong IV rule.
        EXPECT_EQ(pythonDecrypt(dir, log[2].key, kToken, hex(tag, 16), hex(cipher.get(), n)),
                  hex(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
        // The same plain text gives the same block: one IV per transfer.
        uint8_t tag2[16];
        uint64_t n2 = 0;
        std::unique_ptr<uint8_t[]> cipher2(handler.encrypt(
            key, kToken, tag2, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), n2));
        EXPECT_EQ(hex(cipher2.get(), n2), hex(cipher.get(), n));
        uint64_t back = 0;
        std::unique_ptr<uint8_t[]> decrypted(handler.decrypt(key, kToken, tag, cipher.get(), n, back));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decrypted.get()), back), plain);
        // One flipped tag bit must make authentication fail, with an exception instead of plain
        // text.
        tag[0] ^= 1;
        EXPECT_THROW(handler.decrypt(key, kToken, tag, cipher.get(), n, back), sgx_exception);
        handler.freeKey(key);

        // A second transfer of the same process asks once.
        PKIHandler second(nullptr, false);
        bool renewedAgain = false;
        // Passes on the authorization the first transfer obtained, so no 401 and no authorize are
        // expected.
        second.freeKey(second.CmdGetKey(kToken, url, authorization, 0x01, &renewedAgain, false));
        EXPECT_FALSE(renewedAgain);
        // One value a line, read back in this same order after the restart.
        sd::writeText(stored, s->getHmacMS() + "\n" + s->getAuthPBKMS() + "\n" + authorization + "\n");
    });
    auto log = pkiLog(dir);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].cmd, "get_key");
    EXPECT_EQ(log[0].status, 401);
    EXPECT_EQ(log[0].authorization, "");
    EXPECT_EQ(log[1].cmd, "authorize");
    EXPECT_TRUE(log[1].verified);
    EXPECT_EQ(log[1].hmacSize, 32);
    EXPECT_EQ(log[1].quote, "");
    EXPECT_EQ(log[1].authorization, "");
    // Entry 2 is the repeat after the authorize, entry 3 the second handler's request.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(log[i].cmd, "get_key");
        EXPECT_TRUE(log[i].verified) << i;
        EXPECT_EQ(log[i].status, 200);
    }
    for (const auto& e : log) {
        EXPECT_EQ(e.ident, "SERVER");
        EXPECT_EQ(e.vaultreed, "false");
        EXPECT_EQ(e.crypto, "OpenSSL");
    }
    // The flags value 0x01 gives "none" here; the restarted device passes 0x05 and gets
    // "required".
    EXPECT_NE(log[0].json.find(R"("client_vaultreed":"none" ,"token":")" + kToken + "\" ,"), std::string::npos);
    // Every key request, the refused one included, carries a pair of its own.
    const std::set<std::string> requestKeys = {publicKeyOf(log[0]), publicKeyOf(log[2]), publicKeyOf(log[3])};
    EXPECT_EQ(requestKeys.size(), 3u);
    // A single missing key would still count as one distinct entry in the set, so the empty string
    // is excluded on its own.
    EXPECT_EQ(requestKeys.count(""), 0u);

    // A restarted agent with the stored secrets: one key request, signed
    // with the stored pair.
    testing_support::runForked([&] {
        std::istringstream lines(sd::readText(stored));
        std::string hmac, pair, authorization;
        std::getline(lines, hmac);
        std::getline(lines, pair);
        std::getline(lines, authorization);
        // Only the HMAC secret and the pair go into the settings; the authorization is handed over
        // as an argument.
        CfgSettings* s = DataHandler::getSettings();
        s->setHmacMS(hmac);
        s->setAuthPBKMS(pair);
        PKIHandler handler(nullptr, false);
        bool renewed = false;
        handler.freeKey(handler.CmdGetKey(kToken, url, authorization, 0x05, &renewed, false));
        EXPECT_FALSE(renewed);
        // A second registration would show as a changed secret.
        EXPECT_EQ(s->getHmacMS(), hmac);
    });
    log = pkiLog(dir);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4].cmd, "get_key");
    EXPECT_TRUE(log[4].verified);
    EXPECT_EQ(log[4].status, 200);
    EXPECT_NE(log[4].json.find(R"({"client_vaultreed":"required" ,)"), std::string::npos);
}

TEST_F(PKIHandlerTest, PairsMadeAheadServeOneRequestEachAndStopAtShutdown) {
    start();
    testing_support::runForked([&] {
        clearDeviceSettings();
        // Taken before initialize, so the count does not include the maker's thread.
        const size_t before = testing_support::threadCount();
        PKIHandler::initialize();
        // Kept outside the loop: the first round authorizes, and the other three reuse its result
        // with one request each.
        std::string authorization;
        for (int i = 0; i < 4; ++i) {
            PKIHandler handler(nullptr, false);
            bool renewed = false;
            handler.freeKey(handler.CmdGetKey(kToken, url, authorization, 0x01, &renewed, false));
        }
        PKIHandler::shutdown();
        // The maker's thread is joined; the requests' own threads are gone.
        EXPECT_TRUE(testing_support::threadsBackTo(before, std::chrono::seconds(10)));
        // After shutdown a request still works, with a pair made on the spot.
        PKIHandler late(nullptr, false);
        bool renewed = false;
        late.freeKey(late.CmdGetKey(kToken, url, authorization, 0x01, &renewed, false));
        EXPECT_LE(testing_support::threadCount(), before);
    });
    const auto log = pkiLog(dir);
    std::set<std::string> requestKeys;
    size_t requests = 0;
    for (const auto& e : log) {
        if (e.cmd != "get_key") continue;
        ++requests;
        requestKeys.insert(publicKeyOf(e));
    }
    // 401, its repeat, three more and the late one.
    EXPECT_EQ(requests, 6u);
    // Equal sizes mean no pair served two requests, whether it was made ahead or on the spot.
    EXPECT_EQ(requestKeys.size(), requests);
    EXPECT_EQ(requestKeys.count(""), 0u);
}

// The pair a transfer took is replaced once its handler is gone, not while
// the transfer runs; the next transfer gets another public key.
TEST_F(PKIHandlerTest, TheNextPairIsMadeAfterTheTransferNotBesideIt) {
    start();
    testing_support::runForked([&] {
        clearDeviceSettings();
        PKIHandler::initialize();
        std::string authorization;
        for (int i = 0; i < 2; ++i) {
            // Waits for a finished pair, so the transfer takes one made ahead and the pool is then
            // due a replacement.
            ASSERT_TRUE(PKIHandler::awaitRequestKeys(std::chrono::seconds(20)));
            PKIHandler handler(nullptr, false);
            bool renewed = false;
            // Started before the request, so the measured time covers at least the whole hold.
            const auto heldFrom = std::chrono::steady_clock::now();
            handler.freeKey(handler.CmdGetKey(kToken, url, authorization, 0x01, &renewed, false));
            // The handler is still alive during this wait, which should therefore run out. It is
            // destroyed at the end of the round, and the next round's wait then expects the new
            // pair.
            const bool madeBeside = PKIHandler::awaitRequestKeys(std::chrono::milliseconds(300));
            // A hold that outlasts the pool's bound (a slow, loaded machine)
            // lets the pair be made beside it, as it should.
            if (std::chrono::steady_clock::now() - heldFrom < KeyPairPool::kMaxDefer) {
                EXPECT_FALSE(madeBeside) << i;
            }
        }
        EXPECT_TRUE(PKIHandler::awaitRequestKeys(std::chrono::seconds(20)));
        PKIHandler::shutdown();
        // With a zero timeout this asks without waiting: after shutdown no pair is on offer.
        EXPECT_FALSE(PKIHandler::awaitRequestKeys(std::chrono::milliseconds(0)));
    });
    std::vector<std::string> requestKeys;
    for (const auto& e : pkiLog(dir))
        if (e.cmd == "get_key") requestKeys.push_back(publicKeyOf(e));
    // 401, its repeat, and the second transfer's request.
    ASSERT_EQ(requestKeys.size(), 3u);
    EXPECT_EQ(std::set<std::string>(requestKeys.begin(), requestKeys.end()).size(), 3u);
}

// Guards against a loop: when the repeat is refused as well, the call must give up and not
// authorize again.
TEST_F(PKIHandlerTest, ARepeated401FailsWithoutASecondAuthorize) {
    start(R"({"always_401": true})");
    testing_support::runForked([&] {
        clearDeviceSettings();
        PKIHandler handler(nullptr, false);
        std::string authorization = "old";
        bool renewed = false;
        EXPECT_THROW(handler.CmdGetKey(kToken, url, authorization, 1, &renewed, false), std::exception);
        // Set although the call throws, because the authorize had already taken place.
        EXPECT_TRUE(renewed);
    });
    const auto log = pkiLog(dir);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].cmd, "get_key");
    EXPECT_EQ(log[0].authorization, "old");
    EXPECT_EQ(log[1].cmd, "authorize");
    // The authorize request still carries the old authorization.
    EXPECT_EQ(log[1].authorization, "old");
    EXPECT_EQ(log[2].cmd, "get_key");
    EXPECT_EQ(log[2].status, 401);
}

// The stale value must not survive a reply that brings no new one: the repeat goes out with an
// empty authorization and the call fails.
TEST_F(PKIHandlerTest, AnAuthorizeReplyWithoutAuthorizationEmptiesIt) {
    start(R"({"omit_authorization": true})");
    testing_support::runForked([&] {
        clearDeviceSettings();
        PKIHandler handler(nullptr, false);
        std::string authorization = "expired";
        bool renewed = false;
        EXPECT_THROW(handler.CmdGetKey(kToken, url, authorization, 1, &renewed, false), std::exception);
        EXPECT_TRUE(renewed);
        EXPECT_EQ(authorization, "");
        // The new pair stays in the settings even though the transfer failed.
        EXPECT_FALSE(DataHandler::getSettings()->getAuthPBKMS().empty());
    });
    const auto log = pkiLog(dir);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].cmd, "authorize");
    EXPECT_TRUE(log[1].verified);
    EXPECT_EQ(log[2].cmd, "get_key");
    EXPECT_EQ(log[2].authorization, "");
}

// No double is started; the URL names loopback port 1, where no listener is expected. The first
// request fails, so nothing is renewed.
TEST_F(PKIHandlerTest, AnUnreachableServerFails) {
    testing_support::runForked([&] {
        PKIHandler handler(nullptr, false);
        std::string authorization;
        bool renewed = false;
        EXPECT_THROW(handler.CmdGetKey(kToken, "https://127.0.0.1:1/pki", authorization, 1, &renewed, false),
                     std::exception);
        EXPECT_FALSE(renewed);
    });
}

// Needs no server, as the key is generated locally.
TEST(PKIHandlerCipher, TheIVNeedsTwelveDecodedBytes) {
    testing_support::runForked([] {
        PKIHandler handler(nullptr, false);
        const ZSymmetricKeyHandle key = handler.getCrypto()->generateSymmetricKey();
        const uint8_t plain[3] = {1, 2, 3};
        uint8_t tag[16];
        uint64_t n = 0;
        // The decoded length counts, not the text's: 16 characters decode to exactly 12 bytes and
        // pass, 12 characters to 9 bytes and fail, as does the empty text.
        struct Case {
            std::string iv;
            bool accepted;
        } const cases[] = {{"MTIzNDU2Nzg5MDEy", true}, {"MTIzNDU2Nzg5", false}, {"", false}};
        for (const auto& c : cases) {
            // Both directions are checked: a short IV that is accepted fails the expectation after
            // encrypt, and a good one that is refused fails the one in the handler below.
            try {
                std::unique_ptr<uint8_t[]> out(handler.encrypt(key, c.iv, tag, plain, 3, n));
                EXPECT_TRUE(c.accepted) << c.iv;
                std::unique_ptr<uint8_t[]> back(handler.decrypt(key, c.iv, tag, out.get(), n, n));
                EXPECT_EQ(back[2], 3);
            } catch (const sgx_exception& e) {
                EXPECT_FALSE(c.accepted) << c.iv;
                EXPECT_STREQ(e.what(), "IV length is insufficient for encryption");
                EXPECT_THROW(handler.decrypt(key, c.iv, tag, plain, 3, n), sgx_exception);
            }
        }
        handler.freeKey(key);
        // Freeing a null handle has to be harmless.
        handler.freeKey(nullptr);
    });
}

}  // namespace
