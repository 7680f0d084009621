// The account commands through the request handler, with a device host
// double standing in for the agent's devices: "add" and its remote response
// (handed to the installed sender), "update-share"
// against a real configuration file and local accounts through PAM, and
// "update-password" handing its parameters to the host.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/FileTools.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "device/IDeviceHost.h"
#include "server/CredentialCache.h"
#include "server/IConfigCommand.h"
#include "server/ProcessCommand.h"
#include "server/RequestHandler.h"
#include "server/tests/AdminRequests.h"
#include "server/tests/FullDisk.h"
#include "common/tests/LogCapture.h"
#include "tests/peer/ServiceDouble.h"

using namespace http::server;
using admin_test::Answer;
using admin_test::run;
using tov_shared::testing_support::readText;
using tov_shared::testing_support::runForked;
using tov_shared::testing_support::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Writes down the arguments of a call as one text joined by "|", so that a test can compare them
// all at once, and answers from fields the test can set. It checks no password against the system.
class HostDouble : public tov_shared::IDeviceHost {
public:
    bool retireDevice(uint64_t) override { return false; }
    bool codeFailed(uint64_t) override { return false; }
    bool relaunchDevice(uint64_t, const std::string&) override { return false; }
    std::string addDevice(const std::string& user, const std::string& password, const std::string& domain,
                          const std::string& mspId, const std::string& code, int32_t security,
                          const std::string& connectReason, std::string& json, bool* passwordRefused) override {
        // Counted on entry, so the figure says how often a command got as far as asking the host,
        // whatever the answer was.
        ++passwordChecks;
        added = user + "|" + password + "|" + domain + "|" + mspId + "|" + code + "|" + std::to_string(security) +
                "|" + connectReason;
        json = addAnswer;
        // With rightPassword left empty nothing is ever refused. The flag is separate from the
        // JSON answer, so a test that wants a refusal text must set addAnswer as well.
        if (passwordRefused) *passwordRefused = !rightPassword.empty() && password != rightPassword;
        return addedId;
    }
    void resetOwnerPassword(const std::string& deviceId, const std::string& password, const std::string& domain,
                            std::string& json, bool* passwordRefused) override {
        ++passwordChecks;
        reset = deviceId + "|" + password + "|" + domain;
        json = "{ \"result\":false, \"code\":1011 }";
        if (passwordRefused) *passwordRefused = !rightPassword.empty() && password != rightPassword;
    }
    // DEV-1 is the one known device, under key 7; 0 stands for not found.
    uint64_t findDevice(const std::string& deviceId) override { return deviceId == "DEV-1" ? 7 : 0; }
    bool relaunchAndAwait(uint64_t key, const std::string& reason, std::string& url) override {
        relaunched = std::to_string(key) + "|" + reason;
        url = relaunchURL;
        return relaunchStarts;
    }
    void runHealthScript(tov_shared::User*, std::atomic<int64_t>&) override {}
    // Ends the process at once, without destructors or exit handlers; only the low eight bits of
    // the code are kept.
    [[noreturn]] void exitProcess(int32_t code) override { std::_Exit(code & 0xff); }

    std::string added, reset, relaunched;
    std::string addAnswer = "{ \"result\":true,\"redirectURL\":\"https://r.example/x\" }";
    std::string addedId = "NEWDEV";
    std::string relaunchURL = "https://r.example/edit";
    bool relaunchStarts = true;
    // Stands in for PAM: when set, any other password is refused.
    std::string rightPassword;
    int passwordChecks = 0;
};

// Covers the way from the query string to the host's arguments, then a refusal that must not reach
// the host, then the answer when no host is installed.
TEST(AccountCommandsTest, AddPairsThroughTheHostAndRefusesABadSecurity) {
    runForked([] {
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        // The command name is accepted in capitals, and %26 must be decoded after the query is
        // split, or the password would end at "p". An empty security counts as 0 here, whereas
        // update-share refuses it.
        Answer a = run("/?cmd=ADD&code=123456&user=vtest_alice&user-password=p%26w&mspId=m1&security=");
        EXPECT_EQ(200, a.status);
        EXPECT_EQ(host.addAnswer, a.body);
        // The empty field between the two bars is the domain, which the request left out; "New" is
        // the connect reason supplied by the command.
        EXPECT_EQ("vtest_alice|p&w||m1|123456|0|New", host.added);

        // Cleared so that the text of the first call cannot hide whether the second one reached
        // the host.
        host.added.clear();
        a = run("/?cmd=add&code=1&user=vtest_alice&security=x1");
        EXPECT_EQ(400, a.status);
        EXPECT_EQ("security: 'x1' is not an integer", a.body);
        EXPECT_EQ("", host.added);  // nothing looked at
        IConfigCommand::setDeviceHost(nullptr);
        EXPECT_EQ("{ \"result\":false, \"code\":1001 }", run("/?cmd=add&code=1").body);
    });
}

// The outcome goes to the installed sender (the agent's is the service
// connection's, whose wire form its own tests pin), and only for a URL on one
// of the service's hosts.
TEST(AccountCommandsTest, AddReportsToServiceHostsOnly) {
    runForked([] {
        struct Sent {
            bool account;
            std::string url;
            parameter_map params;
            bool get;
        };
        // Guards the list between the installed sender and the checks at the end, whichever thread
        // the sender is called on.
        std::mutex sentMtx;
        std::vector<Sent> sent;
        IConfigCommand::setSendRemoteResponse(
            [&](tov_shared::User* account, const std::string& url, const parameter_map& params, bool get) {
                std::lock_guard<std::mutex> lock(sentMtx);
                sent.push_back({account != nullptr, url, params, get});
            });
        HostDouble host;
        host.addAnswer = "{ \"result\":false, \"code\":1001 }";
        host.addedId = "";
        IConfigCommand::setDeviceHost(&host);
        const std::string url = "https://127.0.0.1:4443/r";
        // The same URL is refused before the redirect override is set and accepted after it, which
        // shows that the override's host decides. The paths differ, so the path plays no part.
        EXPECT_FALSE(IConfigCommand::isServiceURL(url));
        tov_shared::local_config::OVERRIDE_REDIRECT_URL = "https://127.0.0.1:4443/zcweb/device/ajax/redirect";
        EXPECT_TRUE(IConfigCommand::isServiceURL(url));

        // Not the service's host, not https, credentials before the host.
        for (const std::string& other : {std::string("https://elsewhere.example/r"),
                                         std::string("http://127.0.0.1:4443/r"),
                                         std::string("https://127.0.0.1@192.0.2.1/r")}) {
            EXPECT_FALSE(IConfigCommand::isServiceURL(other)) << other;
            // The add itself still answers 200: a refused response URL only stops the report.
            EXPECT_EQ(200, run("/?cmd=add&code=1&responseUrl=" + service_double::queryEncode(other)).status);
        }
        EXPECT_EQ(200, run("/?cmd=add&code=1&responseUrl=" + service_double::queryEncode(url)).status);
        std::lock_guard<std::mutex> lock(sentMtx);
        ASSERT_EQ(1u, sent.size());  // the refused URLs reached nobody
        EXPECT_FALSE(sent[0].account);
        EXPECT_EQ(url, sent[0].url);
        EXPECT_TRUE(sent[0].get);
        // CID is empty because the double returned an empty id, and status carries the same JSON
        // text as the answer to the caller.
        EXPECT_EQ((parameter_map{{"CID", ""}, {"status", host.addAnswer}}), sent[0].params);
        // The sender holds references to sent and sentMtx, so it is taken out before they go out
        // of scope.
        IConfigCommand::setSendRemoteResponse(nullptr);
    });
}

std::string refusedAdd() { return "{ \"result\":false, \"code\":1001 }"; }

// A private installation with one account of vtest_alice, id "DEV-1".
void withAccount(const std::function<void(const std::string& configFile)>& body) {
    // Runs in a child process, so the paths, settings and installed host that a test changes do
    // not carry over to the next one.
    runForked([&] {
        TempDir folder;
        // The paths must be set before the settings are used, so that the configuration file lands
        // in the temporary folder.
        tov_shared::FileTools::setPaths(folder.path + "/vessolin.connector", "vessolinapp");
        tov_shared::DataHandler::getSettings()->addShare("DEV-1", "vtest_alice", "Alice-Pass-1", "", "dev-pw", "", "",
                                                         "", 0, "");
        // Puts the file on disk before the body runs, which gives the tests a first state to
        // compare against.
        tov_shared::DataHandler::writeSettings();
        body(folder.path + "/.vessolin-config");
    });
}

// Takes the refusals first and shows that they leave no trace, then one successful change, then a
// relaunch that fails.
TEST(AccountCommandsTest, UpdateShareChecksTheAccountThenStoresAndRelaunches) {
    withAccount([](const std::string& configFile) {
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        const std::string before = readText(configFile);

        EXPECT_EQ("{ \"result\":false, \"msg\":\"Share not found\" }",
                  run("/?cmd=update-share&device-id=DEV-2&device-password=Alice-Pass-1&security=1").body);
        EXPECT_EQ("{ \"result\":false, \"msg\":\"User validation failed\" }",
                  run("/?cmd=update-share&device-id=DEV-1&device-password=wrong&security=1").body);
        // The first request lacks the parameter and the second sends a bare sign, written %2B
        // because a plain plus would decode to a space.
        EXPECT_EQ("{ \"result\":false, \"msg\":\"security: '' is not an integer\" }",
                  run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1").body);
        EXPECT_EQ("{ \"result\":false, \"msg\":\"security: '+' is not an integer\" }",
                  run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=%2B").body);
        // One comparison covers the four refusals above: the file is unchanged to the byte and no
        // device was relaunched.
        EXPECT_EQ(before, readText(configFile));
        EXPECT_EQ("", host.relaunched);

        const Answer a = run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=2");
        EXPECT_EQ(200, a.status);
        EXPECT_EQ("{ \"result\":true,\"redirectURL\":\"https://r.example/edit\" }", a.body);
        // 7 is the key that findDevice gives for DEV-1, so the relaunch went to the device that
        // was looked up.
        EXPECT_EQ("7|Edit", host.relaunched);
        EXPECT_NE(before, readText(configFile));
        // Initialises the settings again before looking the account up, so that the check rests on
        // what was saved and not on the object changed by the request.
        ASSERT_TRUE(tov_shared::DataHandler::init());
        const auto account = tov_shared::DataHandler::getSettings()->findAccount("DEV-1");
        ASSERT_TRUE(account);
        // The expected value goes through the same rule as the stored one, as the number kept need
        // not be the number sent.
        EXPECT_EQ(tov_shared::CfgShare::applySecurityRule(2), account->getSecurity());

        // From here the change succeeds and only the start fails. The request also shows that a
        // negative security is accepted as an integer.
        host.relaunchStarts = false;
        EXPECT_EQ("{ \"result\":false, \"msg\":\"Share failed to start\" }",
                  run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=-2").body);
    });
}

// The password is right and the change is allowed, so the failed save is the only thing that can
// stop the request.
TEST(AccountCommandsTest, UpdateShareThatCannotBeSavedKeepsTheStoredAccount) {
    runForked([] {
        admin_test::FullDisk disk;
        tov_shared::FileTools::setPaths(disk.folder.path + "/vessolin.connector", "vessolinapp");
        tov_shared::DataHandler::getSettings()->addShare("DEV-1", "vtest_alice", "Old-Pass", "", "dev-pw", "", "", "",
                                                         0, "");
        tov_shared::DataHandler::writeSettings();
        const std::string configFile = disk.folder.path + "/.vessolin-config";
        const std::string before = readText(configFile);
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        // Only now, after the first configuration has been written; filled earlier, the disk would
        // already defeat the setup.
        disk.fill();
        const Answer a = run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=2");
        EXPECT_EQ(200, a.status);
        // The failed save surfaces as an exception, which the command turns into this general
        // answer with status 200.
        EXPECT_EQ("{ \"result\":false, \"msg\":\"Unknown error\" }", a.body);
        const auto account = tov_shared::DataHandler::getSettings()->findAccount("DEV-1");
        ASSERT_TRUE(account);
        // The account in memory must still hold the old values too, not just the file; otherwise a
        // later save would store a change that was reported as failed.
        EXPECT_EQ("Old-Pass", account->getUserPassword());
        EXPECT_EQ(tov_shared::CfgShare::applySecurityRule(0), account->getSecurity());
        EXPECT_EQ("", host.relaunched);
        EXPECT_EQ(before, readText(configFile));
        IConfigCommand::setDeviceHost(nullptr);
    });
}

TEST(AccountCommandsTest, UpdatePasswordHandsItsParametersToTheHost) {
    runForked([] {
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        const Answer a = run("/?cmd=update-password&device-id=DEV-9&device-password=a%2Bb+c&device-domain=");
        EXPECT_EQ(200, a.status);
        EXPECT_EQ("{ \"result\":false, \"code\":1011 }", a.body);
        // %2B becomes a plus and the bare plus a space, so the password is "a+b c". The bar at the
        // end is followed by the empty domain.
        EXPECT_EQ("DEV-9|a+b c|", host.reset);
    });
}

// The accepted range is that of a signed 32-bit integer, both ends included, with an optional
// sign.
TEST(AccountCommandsTest, IntegerParameters) {
    EXPECT_EQ(-2, IConfigCommand::parseInteger("-2"));
    EXPECT_EQ(17, IConfigCommand::parseInteger("+17"));
    EXPECT_EQ(2147483647, IConfigCommand::parseInteger("2147483647"));
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value has no
    // direct literal of that type.
    EXPECT_EQ(-2147483647 - 1, IConfigCommand::parseInteger("-2147483648"));
    // Covers nothing at all, a sign without digits, a space on either side, a letter, one step
    // past each end, and a number too large even for 64 bits.
    for (const char* bad : {"", "+", " 1", "1 ", "x1", "2147483648", "-2147483649", "99999999999999999999"})
        EXPECT_ANY_THROW(IConfigCommand::parseInteger(bad)) << bad;
    EXPECT_TRUE(IConfigCommand::parseBoolean("TRUE"));
    // An unknown word is simply false here, where parseInteger would throw.
    EXPECT_FALSE(IConfigCommand::parseBoolean("yes"));
}

// The commands that check an account's password are password oracles
// reachable without credentials: their refusals count in the lock-out of
// Basic authorisation (per peer and name), and a locked-out name reaches no
// check from that peer.
TEST(AccountCommandsTest, RefusedPasswordsLockThePeerOutOfEveryPasswordCheck) {
    withAccount([](const std::string& configFile) {
        auto& log = tov_shared::testing_support::LogCapture::instance();
        HostDouble host;
        // Makes the double refuse the guesses below while the later requests carry the right
        // password, so a refusal then can only come from the lock-out.
        host.rightPassword = "Alice-Pass-1";
        host.addAnswer = "{ \"result\":false, \"code\":1001 }";
        host.addedId = "";
        IConfigCommand::setDeviceHost(&host);
        const std::string peer = "192.0.2.50";
        const std::string refused = "{ \"result\":false, \"code\":1001 }";
        // Only the difference from this starting value is compared, so earlier failures do not
        // matter.
        const int delaysBefore = admin_test::failedLogins;
        // guess0 to guess4 reach the host and are refused. guess5 gets the very same answer
        // without the host being asked, so the caller cannot tell the lock-out from a wrong
        // password.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(refused, run("/?cmd=add&code=1&user=vtest_alice&user-password=guess" + std::to_string(i), "",
                                   peer).body);
        // Five refusals lock the peer out; the sixth guess asked nobody.
        EXPECT_EQ(5, host.passwordChecks);
        EXPECT_EQ(5, admin_test::failedLogins - delaysBefore);
        EXPECT_NE(std::string::npos, log.text().find("Password check failed for add, user= vtest_alice, peer=" + peer))
            << log.text();

        // Sets the log's starting point anew, so that the search for "AUTH START" below covers
        // only the requests made after the lock-out.
        log.mark();
        const std::string before = readText(configFile);
        EXPECT_EQ(refused, run("/?cmd=add&code=1&user=vtest_alice&user-password=Alice-Pass-1", "", peer).body);
        // Failures counted under "add" also bar the other two commands. These name only a device,
        // so the lock-out has to work on the user of that device's account.
        EXPECT_EQ(refused, run("/?cmd=update-password&device-id=DEV-1&device-password=Alice-Pass-1", "", peer).body);
        EXPECT_EQ("{ \"result\":false, \"msg\":\"User validation failed\" }",
                  run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=1", "", peer).body);
        EXPECT_EQ(5, host.passwordChecks);
        // The double's counter cannot see update-share, which checks the password itself; the
        // absence of this log text shows that no such check was started.
        EXPECT_EQ(std::string::npos, log.text().find("AUTH START")) << log.text();
        // Only the name that failed is locked out: the administrator is not.
        EXPECT_EQ(200, run("/secure/?cmd=status", admin_test::ADMIN, peer).status);
        EXPECT_EQ(before, readText(configFile));
        EXPECT_EQ("", host.relaunched);

        // Another peer is not concerned.
        EXPECT_EQ(refused, run("/?cmd=add&code=1&user=vtest_alice&user-password=Alice-Pass-1", "", "192.0.2.51").body);
        // The answer proves nothing here, as the double returns the refusal text even for the
        // right password. The count rising from 5 to 6 shows that the host was asked.
        EXPECT_EQ(6, host.passwordChecks);
        EXPECT_EQ("{ \"result\":true,\"redirectURL\":\"https://r.example/edit\" }",
                  run("/?cmd=update-share&device-id=DEV-1&device-password=Alice-Pass-1&security=1", "",
                      "192.0.2.51").body);
    });
}

// With the lock-out table full of locked records and fresh peers failing
// once each, the account commands' guesses still count: the fifth locks
// the guesser out and the right password then asks nobody.
TEST(AccountCommandsTest, AFullLockOutTableStillCountsAccountGuesses) {
    // Each text ends where the password belongs, so a guess can simply be appended.
    const char* commands[] = {"/?cmd=add&code=1&user=vtest_alice&user-password=",
                              "/?cmd=update-password&device-id=DEV-1&device-password="};
    for (const char* command : commands) {
        // Each command gets its own child process and so starts with an empty lock-out table.
        withAccount([command](const std::string&) {
            HostDouble host;
            host.rightPassword = "Alice-Pass-1";
            IConfigCommand::setDeviceHost(&host);
            CredentialCache& cache = CredentialCache::instance();
            // 64 peers with 64 names each make 4096 records, and five failures apiece lock every
            // one of them: 20480 calls in all.
            for (int peer = 0; peer < 64; ++peer)
                for (int n = 0; n < 64; ++n)
                    for (int i = 0; i < 5; ++i)
                        cache.recordFailure("198.51.100." + std::to_string(peer), "name-" + std::to_string(n));
            // After each guess another new peer fails once and competes for room in the table. The
            // guesser's record has to survive this, or its count would start over and never reach
            // five.
            for (int i = 0; i < 5; ++i) {
                run(command + std::string("guess-") + std::to_string(i), "", "192.0.2.60");
                cache.recordFailure("198.51.101." + std::to_string(i), "x");
            }
            EXPECT_EQ(5, host.passwordChecks) << command;
            // The count must stay at 5 although this password is right. The answers of run are not
            // looked at, since the double's default text for add reports success.
            run(command + std::string("Alice-Pass-1"), "", "192.0.2.60");
            EXPECT_EQ(5, host.passwordChecks) << command;
        });
    }
}

// rightPassword stays empty, so the double refuses nothing; the five refusals come from
// update-share's own check of the account's system password.
TEST(AccountCommandsTest, RefusedAccountPasswordsCountThroughRealPam) {
    withAccount([](const std::string&) {
        auto& log = tov_shared::testing_support::LogCapture::instance();
        HostDouble host;
        IConfigCommand::setDeviceHost(&host);
        const std::string peer = "192.0.2.60";
        const int delaysBefore = admin_test::failedLogins;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ("{ \"result\":false, \"msg\":\"User validation failed\" }",
                      run("/?cmd=update-share&device-id=DEV-1&device-password=guess&security=1", "", peer).body);
        // Each refusal has to be counted exactly once, no matter that the check ran inside the
        // command and not in the host.
        EXPECT_EQ(5, admin_test::failedLogins - delaysBefore);
        EXPECT_NE(std::string::npos,
                  log.text().find("Password check failed for update-share, user= vtest_alice, peer=" + peer));
        log.mark();
        // The lock-out also works the other way round: failures under update-share stop "add" for
        // the same user and peer. The double would have answered with success, so this refusal was
        // made before the host was reached, as the count of 0 confirms.
        EXPECT_EQ(refusedAdd(), run("/?cmd=add&code=1&user=vtest_alice&user-password=Alice-Pass-1", "", peer).body);
        EXPECT_EQ(0, host.passwordChecks);
        EXPECT_EQ(std::string::npos, log.text().find("AUTH START")) << log.text();
    });
}

}  // namespace
