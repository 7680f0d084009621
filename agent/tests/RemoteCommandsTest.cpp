// The three notification handlers that use the device key pairs, against the
// service double on loopback: PUBLIC_KEY hands out the DID's key, CREATE_SHARE
// pairs a device for credentials the service encrypted (peer/rsa_oaep.py, not
// the agent's encoder), RESET_PASSWORD answers from a thread of its own that
// outlives the trigger logic it came from. Each case runs in a forked child
// inside a network namespace of its own (settings, logger, key map and URL
// overrides are process-wide); nothing leaves loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/Desktop.h"
#include "agent/DesktopLauncher.h"
#include "agent/DeviceHost.h"
#include "common/InstalledInstance.h"
#include "device/DeviceSettings.h"
#include "agent/Launcher.h"
#include "common/Base64.h"
#include "common/FileTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/DIDKeyPairMap.h"
#include "trigger/TriggerEvent.h"
#include "trigger/TriggerLogic.h"
#include "trigger/tests/FakeDevice.h"
#include "trigger/tests/ServiceCrypto.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using tov_shared::testing_support::runForked;

namespace {

using Params = std::map<std::string, std::string>;

const char* const ALICE = "vtest_alice";
const char* const ALICE_PASSWORD = "Alice-Pass-1";
const char* const ACTIVATION_CODE = "ACT-7731-QX";
// Compared as whole strings, so the spacing inside the braces counts as well as the code.
const char* const INVALID_USER_ANSWER = "{ \"result\":false, \"code\":1001 }";
const char* const UNKNOWN_DEVICE_ANSWER = "{ \"result\":false, \"code\":1011 }";
const char* const RESPONSE_PATH = "/response";

// Shows only that the account exists; a password differing from the constant above would still
// surface as a failing test, not a skip.
bool fixtureUsersPresent() { return ::getpwnam(ALICE) != nullptr; }

// setfsuid returns the previous id whether or not it succeeds, and -1 is no valid id, so this call
// reads the current one and changes nothing.
uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// Form decoding of a raw query: "%XX" is a byte, "+" a space.
Params decodeQuery(const std::string& query, size_t* pairs = nullptr) {
    // Decodes in one pass, so a decoded plus sign stays one: "a%2Bb+c" becomes "a+b c". A "%" with
    // fewer than two characters after it is kept as it is; two characters that do not start as hex
    // make stoi throw.
    auto unescape = [](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i] == '+' ? ' ' : text[i];
            }
        }
        return out;
    };
    Params params;
    size_t count = 0;
    size_t start = 0;
    // The <= lets a trailing "&" count as one more, empty pair: "a=1&" has size 4, start becomes 4
    // after the first pair, and the second round adds an empty name, giving a count of 2. An empty
    // query gives none.
    while (start <= query.size() && !query.empty()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        // Split at the first "=" and before unescaping, so an encoded "&" or "=" inside a value
        // cannot be taken for a separator. A later duplicate overwrites the earlier value, and
        // only the count shows it.
        const size_t eq = pair.find('=');
        params[unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
        ++count;
        start = end + 1;
    }
    if (pairs) *pairs = count;
    return params;
}

// A notification line as the service writes it; values are plain texts.
TriggerEvent makeEvent(const std::string& command, const Params& fields) {
    // Values go in unescaped, so a quote, a backslash or a line break in one would spoil the JSON.
    // The map puts the fields after the command in order of their names, not in the order of the
    // call.
    std::string line = "{\"command\":\"" + command + "\"";
    for (const auto& field : fields) line += ",\"" + field.first + "\":\"" + field.second + "\"";
    return TriggerEvent::fromJSON(line + "}");
}

// Works for a DID not seen before, as the tests call it ahead of the handler. If the script fails,
// the marker text goes out in place of a cipher text, so the test fails at its own checks instead
// of indexing an empty vector.
std::string encryptFor(const std::string& did, const std::string& text) {
    const std::vector<std::string> cipher = trigger_test::serviceEncrypt(DIDKeyPairMap::publicKey(did), {text});
    return cipher.empty() ? std::string("<rsa_oaep.py failed>") : cipher[0];
}

// Runs body in a forked child in a network namespace with only loopback up.
void runIsolated(const std::function<void()>& body) {
    runForked(
        [&] {
            // Done in the child, so the test runner keeps its own network. A new network namespace
            // needs administrative rights; without one the body is not run at all, as its traffic
            // would use the real network.
            if (::unshare(CLONE_NEWNET) != 0 || !service_double::prepareNamespace(false)) {
                ADD_FAILURE() << "cannot make a network namespace";
                return;
            }
            // The test's own host, installed: it outlives every device and
            // trigger logic of the body and joins the answers still under way.
            DeviceHost host;
            // Declared after the host, so it is undone before the host is destroyed; by then the
            // locals of the body are gone as well.
            InstalledInstance<DeviceHost>::Scope installed(host);
            body();
        },
        240);
}

// Inside the child: the double answering "/response", the logger, and the
// application folder and settings that pairing and password resets use. The
// redirect server is the double; translation and PKI servers refuse.
class Service {
public:
    // SSL_CERT_FILE is where OpenSSL looks for its default CA file, so it is set here, before a
    // test makes its first request to the double over TLS.
    Service()
        : certificate(dir),
          peer(dir, certificate, R"({"/response": {"replies": [{"status": 200, "body": "{}"}]}})") {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("k", true, false, LOG_TRACE, 5, 1 << 24);
        std::filesystem::create_directory(dir.file("vessolinapp"));
        FileTools::setPaths(dir.file("vessolin.connector"), "vessolinapp");
        // The forked child starts with a copy of the parent's settings, which an earlier test may
        // have changed.
        DataHandler::getSettings()->reset();
        // Nothing listens on port 1 of a fresh namespace.
        local_config::OVERRIDE_REDIRECT_URL = peer.url("/redirect");
        // A closed loopback port refuses at once, so the steps that need these servers fail
        // quickly instead of running into a time-out.
        local_config::OVERRIDE_TRANSLATE_URL = "https://127.0.0.1:1/translate";
        local_config::OVERRIDE_PKI_URL = "https://127.0.0.1:1/pki";
        local_config::OVERRIDE_LOOKUP_URL = "https://127.0.0.1:1/lookup";
    }
    // Devices are retired while the logger and the double still exist: the logger is shut down
    // next, and the members are destroyed only after this body.
    ~Service() {
        for (Desktop* desktop : Desktop::getInstances()) DesktopLauncher::retire(desktop);
        ZLog::shutdown();
    }

    std::string responseURL() const { return peer.url(RESPONSE_PATH); }

    // The remote responses that arrived, by their "RID"; pairs counts the
    // query's parameters, duplicates included.
    std::map<std::string, Params> responses(std::map<std::string, size_t>* pairs = nullptr) const {
        std::map<std::string, Params> out;
        for (const auto& request : peer.requests()) {
            // The redirect address points at the same double, so its requests are in the list too
            // and are passed over.
            if (request.path != RESPONSE_PATH) continue;
            EXPECT_EQ(request.method, "GET");
            size_t count = 0;
            Params params = decodeQuery(request.query, &count);
            // The subscript adds an empty "RID" when the answer has none, so such an answer is
            // filed under the empty name instead of being lost. The pair count was taken before
            // and is not changed by it.
            const std::string rid = params["RID"];
            if (pairs) (*pairs)[rid] = count;
            out[rid] = params;
        }
        return out;
    }

    // Counts distinct RIDs, not requests: two answers with the same RID are one entry, so each
    // event of a test needs an RID of its own.
    bool waitForResponses(size_t count, std::chrono::seconds limit) const {
        return tov_shared::testing_support::waitUntil([&] { return responses().size() >= count; }, limit);
    }

    // Flushed first, so that lines still held by the logger are in the file; a check that a
    // password is absent would mean little without it.
    std::string log() {
        ZLog::flush();
        return service_double::readText(dir.file("k.0.log"));
    }

    // Members are built in this order, and it matters: the certificate is made from the directory
    // and the double from both. Destruction runs the other way, so the directory goes last.
    service_double::TempDir dir;
    service_double::Certificate certificate;
    service_double::ServiceDouble peer;
};

// The trigger logic of one device with a fake adapter, as the account user
// (or none).
struct Device {
    // Without an account the settings get a null user, which is enough for the tests that use only
    // keys or fail at decryption.
    explicit Device(bool asAlice)
        : account(asAlice ? std::make_unique<User>(ALICE, ALICE_PASSWORD, "", false) : nullptr),
          settings(account.get()),
          logic(&mailbox, &settings) {
        settings.setProductionListener(&device);
        // The agent's own host: pairing and resets reach the real registry.
        settings.setHost(&DeviceHost::instance(), 0);
    }
    // The order is a lifetime rule: settings holds pointers to the account and the fake device,
    // and logic is given pointers to the mailbox and the settings, so logic must be destroyed
    // first and the account last.
    std::unique_ptr<User> account;
    trigger_test::FakeDevice device;
    DeviceSettings settings;
    PersistentTrigger mailbox;
    TriggerLogic logic;
};

}  // namespace

TEST(RemoteCommandsTest, PublicKeyAnswersWithTheKeyOfTheDID) {
    runIsolated([] {
        Service service;
        Device device(false);
        const std::string url = service.responseURL();
        // Two requests for one DID and one for another: the first pair must bring the same key,
        // the third a different one.
        device.logic.createPublicKey(makeEvent("PUBLIC_KEY", {{"DID", "DID-A"}, {"RID", "R1"}, {"responseURL", url}}));
        device.logic.createPublicKey(makeEvent("PUBLIC_KEY", {{"DID", "DID-A"}, {"RID", "R2"}, {"responseURL", url}}));
        device.logic.createPublicKey(makeEvent("PUBLIC_KEY", {{"DID", "DID-B"}, {"RID", "R3"}, {"responseURL", url}}));
        ASSERT_TRUE(service.waitForResponses(3, std::chrono::seconds(60)));
        std::map<std::string, size_t> pairs;
        auto answers = service.responses(&pairs);
        ASSERT_EQ(answers.size(), 3u);
        for (const char* rid : {"R1", "R2", "R3"}) {
            // DID, RID and key, with duplicates counted, so three leaves no room for an extra or
            // repeated parameter.
            EXPECT_EQ(pairs[rid], 3u) << rid;
            EXPECT_EQ(answers[rid].count("key"), 1u) << rid;
        }
        EXPECT_EQ(answers["R1"]["DID"], "DID-A");
        EXPECT_EQ(answers["R3"]["DID"], "DID-B");
        const std::string key = answers["R1"]["key"];
        EXPECT_EQ(key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << key;
        EXPECT_EQ(answers["R2"]["key"], key);
        // Also checks the query encoding: a "+" of the key's Base64 text sent unencoded would come
        // back as a space and break the equality.
        EXPECT_EQ(key, DIDKeyPairMap::publicKey("DID-A"));
        EXPECT_NE(answers["R3"]["key"], key);

        // What the service encrypts with the key it received decodes here.
        const auto cipher = trigger_test::serviceEncrypt(key, {"Secret-Value-7"});
        ASSERT_EQ(cipher.size(), 1u);
        // The full circle: a key that has travelled through the answer, the service's encoder, and
        // the agent's own decoder.
        EXPECT_EQ(DIDKeyPairMap::decode("DID-A", cipher[0]), "Secret-Value-7");
    });
}

// The password is both what the event carries in encrypted form and the text that must not show up
// in the log; validAccount says whether it is really the fixture user's.
struct ShareCase {
    const char* name;
    const char* password;
    bool validAccount;
};

class CreateShareTest : public ::testing::TestWithParam<ShareCase> {
protected:
    void SetUp() override {
        if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    }
};

TEST_P(CreateShareTest, PairsWithTheDecryptedAccountAndAnswers) {
    const ShareCase c = GetParam();
    runIsolated([&c] {
        Service service;
        Device device(true);
        const std::string did = "DID-SHARE";
        // Each secret field is encrypted on its own with the key of the same DID, the empty domain
        // included, while mspId goes in plain and empty.
        device.logic.createShare(makeEvent("CREATE_SHARE", {{"DID", did},
                                                             {"RID", "RS"},
                                                             {"responseURL", service.responseURL()},
                                                             {"user", encryptFor(did, ALICE)},
                                                             {"password", encryptFor(did, c.password)},
                                                             {"domain", encryptFor(did, "")},
                                                             {"code", encryptFor(did, ACTIVATION_CODE)},
                                                             {"mspId", ""}}));
        // addCode hands the caller's thread back its identity.
        EXPECT_EQ(currentFsuid(), ::geteuid());
        ASSERT_TRUE(service.waitForResponses(1, std::chrono::seconds(60)));
        std::map<std::string, size_t> pairs;
        auto answers = service.responses(&pairs);
        ASSERT_EQ(answers.count("RS"), 1u);
        Params& answer = answers["RS"];
        // DID, RID, code, CID and status.
        EXPECT_EQ(pairs["RS"], 5u);
        EXPECT_EQ(answer["DID"], did);
        EXPECT_EQ(answer["code"], ACTIVATION_CODE);
        // Without a translation server no device survives the pairing.
        EXPECT_EQ(answer.count("CID"), 1u);
        // The subscript alone would pass for a missing CID, since it inserts an empty value; that
        // is why the count is checked before it.
        EXPECT_EQ(answer["CID"], "");
        EXPECT_EQ(Desktop::instanceCount(), 0);
        const std::string status = answer["status"];
        // Both cases end in a failure here, so only the code tells them apart: 1001 is for a
        // rejected account, and a valid one must fail with some other code.
        if (c.validAccount) {
            // The account passed PAM: the pairing itself failed, with its own code.
            EXPECT_EQ(status.rfind("{ \"result\":false, \"code\":", 0), 0u) << status;
            EXPECT_NE(status, INVALID_USER_ANSWER);
        } else {
            EXPECT_EQ(status, INVALID_USER_ANSWER);
        }
        const std::string log = service.log();
        // Ties the logged JSON to the status that was sent, and shows that the log was really
        // written before the next checks look for what must be absent from it.
        EXPECT_NE(log.find("Add code return json: " + status), std::string::npos);
        EXPECT_EQ(log.find(c.password), std::string::npos) << "password in the log";
        EXPECT_EQ(log.find(ACTIVATION_CODE), std::string::npos) << "activation code in the log";
    });
}

INSTANTIATE_TEST_SUITE_P(Accounts, CreateShareTest,
                         ::testing::Values(ShareCase{"ValidAccount", ALICE_PASSWORD, true},
                                           ShareCase{"WrongPassword", "Not-Alices-9", false}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return info.param.name; });

class ResetPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixtureUsersPresent()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    }
};

TEST_F(ResetPasswordTest, AnswersFromAThreadThatOutlivesTheTriggerLogic) {
    runIsolated([] {
        Service service;
        const std::string did = "DID-RESET";
        // On the heap so that it can be destroyed in the middle of the test, while the answer may
        // still be under way.
        auto device = std::make_unique<Device>(true);
        // The password is the right one and the CID names no registered device, so the unknown
        // device is what the answer has to report.
        device->logic.resetPassword(makeEvent("RESET_PASSWORD", {{"DID", did},
                                                                  {"RID", "RR"},
                                                                  {"CID", "NO-SUCH-DEVICE"},
                                                                  {"responseURL", service.responseURL()},
                                                                  {"password", encryptFor(did, ALICE_PASSWORD)},
                                                                  {"domain", encryptFor(did, "")}}));
        // As when the reset relaunches this very device: its trigger logic,
        // settings and account go at once (the sanitizer build sees any touch).
        device.reset();
        ASSERT_TRUE(service.waitForResponses(1, std::chrono::seconds(60)));
        std::map<std::string, size_t> pairs;
        auto answers = service.responses(&pairs);
        ASSERT_EQ(answers.count("RR"), 1u);
        // DID, RID and status.
        EXPECT_EQ(pairs["RR"], 3u);
        EXPECT_EQ(answers["RR"]["status"], UNKNOWN_DEVICE_ANSWER);
        EXPECT_EQ(answers["RR"]["DID"], did);
        EXPECT_EQ(service.log().find(ALICE_PASSWORD), std::string::npos) << "password in the log";
    });
}

TEST_F(ResetPasswordTest, RelaunchesTheDeviceWhoseChannelCarriedIt) {
    runIsolated([] {
        Service service;
        // The stored share is the record the reset has to update; it starts with the domain
        // WORKGROUP, so a change to OFFICE can be seen at the end.
        DataHandler::getSettings()->addShare("CODE-R", ALICE, ALICE_PASSWORD, "WORKGROUP", "device-pw", "", "",
                                             "", 0, "");
        DeviceAdapter* old = DesktopLauncher::launch(DeviceID("CODE-R"), ALICE, ALICE_PASSWORD, "WORKGROUP", "",
                                                     false, 0, "Connect");
        ASSERT_NE(old, nullptr);
        // Borrowed from the device that the reset replaces, so it is not used again once the
        // reader thread has been joined.
        TriggerLogic* logic = old->getLauncher()->getTriggerLogic();
        ASSERT_NE(logic, nullptr);
        const std::string did = "DID-OWN";
        // The password stays the account's real one, so it cannot show that anything was stored;
        // the new domain does that.
        const TriggerEvent event = makeEvent("RESET_PASSWORD", {{"DID", did},
                                                                {"RID", "RO"},
                                                                {"CID", "CODE-R"},
                                                                {"responseURL", service.responseURL()},
                                                                {"password", encryptFor(did, ALICE_PASSWORD)},
                                                                {"domain", encryptFor(did, "OFFICE")}});
        // Which thread stores the new password: never the one the event came on.
        std::mutex writerMtx;
        std::thread::id writer;
        // Installed after the share was added and the device launched, so their writes are not
        // recorded. It keeps the last writer only, under a mutex because it runs on whichever
        // thread replaces the settings.
        DataHandler::setBeforeReplaceHook([&](const std::string&) {
            std::lock_guard<std::mutex> lock(writerMtx);
            writer = std::this_thread::get_id();
        });
        // Stands in for the device's notification reader thread.
        std::thread reader([logic, &event] { logic->resetPassword(event); });
        // Read before the join: a joined thread object returns the empty id, and the comparison
        // below would then prove nothing.
        const std::thread::id readerId = reader.get_id();
        reader.join();
        const bool answered = service.waitForResponses(1, std::chrono::seconds(90));
        // Removed before the assertion, which may leave the body: the hook refers to the mutex and
        // the id declared above and must not outlive them.
        DataHandler::setBeforeReplaceHook(nullptr);
        ASSERT_TRUE(answered);
        {
            std::lock_guard<std::mutex> lock(writerMtx);
            // A default id belongs to no thread, so it means that the hook never ran.
            EXPECT_NE(writer, std::thread::id()) << "settings not written";
            EXPECT_NE(writer, readerId);
        }
        auto answers = service.responses();
        ASSERT_EQ(answers.count("RO"), 1u);
        const std::string status = answers["RO"]["status"];
        // Whether the relaunch succeeded is left open, as the translation server refuses here;
        // only the form of the answer is checked.
        EXPECT_EQ(status.rfind("{ \"result\":", 0), 0u) << status;
        EXPECT_NE(status.find(",\"redirectURL\":\""), std::string::npos) << status;
        EXPECT_EQ(answers["RO"]["DID"], did);
        const auto account = DataHandler::getSettings()->findAccount("CODE-R");
        ASSERT_NE(account, nullptr);
        EXPECT_EQ(account->getUserPassword(), ALICE_PASSWORD);
        EXPECT_EQ(account->getUserDomain(), "OFFICE");
        // The relaunched device, registered once.
        ASSERT_NE(Desktop::findDesktop("CODE-R"), nullptr);
        // One and not two: the old device must have left the registry when the new one entered it.
        EXPECT_EQ(Desktop::instanceCount(), 1);
        EXPECT_EQ(service.log().find(ALICE_PASSWORD), std::string::npos) << "password in the log";
    });
}

// The warning is the fixed start of the log line; what follows it in the log is not compared.
struct UndecryptableCase {
    const char* name;
    const char* command;
    const char* warning;
};

class UndecryptableTest : public ::testing::TestWithParam<UndecryptableCase> {};

TEST_P(UndecryptableTest, LogsTheFailureAndSendsNothing) {
    const UndecryptableCase c = GetParam();
    runIsolated([&c] {
        Service service;
        Device device(false);
        const std::string did = "DID-BAD";
        // Called for its effect: the DID gets a key pair of its own, so decoding fails because the
        // key is the wrong one and not because there is none.
        DIDKeyPairMap::publicKey(did);
        // Encrypted for another device's key.
        const std::string foreign = encryptFor("DID-OTHER", "Secret-Pass-5");
        // One event serves both commands: it holds the fields of either, all with the same foreign
        // cipher text.
        const TriggerEvent event = makeEvent(c.command, {{"DID", did},
                                                         {"RID", "RX"},
                                                         {"CID", "CODE-X"},
                                                         {"responseURL", service.responseURL()},
                                                         {"user", foreign},
                                                         {"password", foreign},
                                                         {"domain", foreign},
                                                         {"code", foreign}});
        // Made a std::string because comparing two const char pointers would compare addresses.
        if (std::string(c.command) == "CREATE_SHARE")
            device.logic.createShare(event);
        else
            device.logic.resetPassword(event);
        // A later answer shows the channel's handlers go on; the failed one
        // must not have sent anything before it.
        device.logic.createPublicKey(
            makeEvent("PUBLIC_KEY", {{"DID", did}, {"RID", "SENTINEL"}, {"responseURL", service.responseURL()}}));
        ASSERT_TRUE(service.waitForResponses(1, std::chrono::seconds(60)));
        // A reset answers from a thread of its own, so a wrong answer could arrive after the
        // sentinel; the pause gives it time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto answers = service.responses();
        // One entry, and it is the sentinel, so no answer with the RID "RX" was sent.
        EXPECT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.count("SENTINEL"), 1u);
        EXPECT_NE(service.log().find(c.warning), std::string::npos) << service.log();
        EXPECT_EQ(Desktop::instanceCount(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Commands, UndecryptableTest,
    ::testing::Values(UndecryptableCase{"CreateShare", "CREATE_SHARE", "Error creating remote share: "},
                      UndecryptableCase{"ResetPassword", "RESET_PASSWORD", "Error resetting remote password: "}),
    [](const ::testing::TestParamInfo<UndecryptableCase>& info) { return info.param.name; });
