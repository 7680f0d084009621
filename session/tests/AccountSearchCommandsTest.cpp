// The account and search commands through the service double's control
// listener (tests/peer/control_sessions.py), in a network namespace of their
// own: device password checks and changes with no password in the log,
// network credentials without a network manager, and a search over a
// 20,000-entry tree whose matches arrive exactly once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "config/DataHandler.h"
#include "device/DeviceSettings.h"
#include "search/SearchManager.h"
#include "session/SessionManager.h"
#include "session/tests/ControlWorld.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
using service_double::Certificate;
using service_double::ServiceDouble;
using testing_support::countOf;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::waitUntil;
using session_test::fixtureUsers;
using session_test::inVethNamespace;

namespace {

// A device with one password, as the device adapter keeps it. The session's
// thread changes it; the test reads it after seeing the replies in the
// double's log, which orders nothing between the two threads.
class PasswordDevice : public session_test::ResourceDevice {
public:
    using ResourceDevice::ResourceDevice;
    bool authenticate(const std::string& password) override {
        std::lock_guard<std::mutex> lock(mtx);
        return password == current;
    }
    bool setPassword(const std::string& old, const std::string& next) override {
        std::lock_guard<std::mutex> lock(mtx);
        // A wrong current password leaves the stored one untouched. Comparison and replacement
        // happen under one lock, so no other change can slip in between.
        if (old != current) return false;
        current = next;
        return true;
    }
    std::string password() {
        std::lock_guard<std::mutex> lock(mtx);
        return current;
    }

private:
    std::mutex mtx;
    std::string current = "Dev-Secret-77";
};

// Yields two list elements, the command object and a reply step, without enclosing brackets, so
// that calls can be joined with commas into the script that run sends. params must be a complete
// JSON member, name included.
std::string command(int64_t id, const std::string& name, const std::string& params) {
    return R"({"command": {"requestID": )" + std::to_string(id) + R"(, "cmd": ")" + name + R"(", )" + params +
           "}}, {\"reply\": 30}";
}

// Holds both ends of one test: the service double with its script and log, and the session manager
// that connects to it with a real resource handler and the password device.
class World {
public:
    World()
        : certificate(dir),
          peer(dir, certificate, "{}"),
          account(new User("vtest_alice", "Alice-Pass-1", "", false)),
          resources(dir.path, FileResourceHandler::THUMBNAILS_NONE),
          device(&resources),
          settings(account.get()),
          manager(&settings) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        // The device and the search manager are attached before run creates a session, since its
        // commands reach them through these two objects.
        settings.setProductionListener(&device);
        resources.setSearchManager(&searches);
    }
    // Sessions close before the searches, because their commands may still be using the search
    // manager; both are closed while the device and the resources still exist.
    ~World() {
        manager.close();
        searches.close();
    }

    // Loads the script, connects a session and waits up to 60 seconds for at least the given
    // number of replies. A refused script, a failed connection and a timeout all give false.
    bool run(const std::string& steps, size_t replies) {
        if (peer.admin(R"(CONTROL [{"line": "ok"}, )" + steps + "]") != "OK") return false;
        auto socket = std::make_unique<HTTPSocket>(URL("127.0.0.1:" + std::to_string(peer.port("control"))), nullptr);
        if (!socket->connect()) return false;
        manager.createSession(std::move(socket), SessionParams("127.0.0.1", peer.port("control"), "127.0.0.1", 9,
                                                              DeviceID("DEV-SESSION"), "Session device", 60000,
                                                              30000));
        // The parameter hides the member function of the same name, hence this->.
        return waitUntil([&] { return this->replies().size() >= replies; }, std::chrono::seconds(60));
    }
    // The reply texts, their embedded quotes unescaped.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        std::istringstream lines(peer.controlLog());
        std::string line;
        while (std::getline(lines, line)) {
            // Other log lines are skipped and the order is kept, so index 0 holds the first reply.
            if (line.find("\"event\": \"reply\"") == std::string::npos) continue;
            // Erases just the backslash; the quote moves to position at, where the next search
            // resumes.
            for (size_t at = line.find("\\\""); at != std::string::npos; at = line.find("\\\"", at)) line.erase(at, 1);
            out.push_back(line);
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse, and later ones hold pointers or
    // references to earlier ones: the double needs the directory and certificate, settings needs
    // the account, and manager needs settings. Reordering them would hand out objects that are not
    // built yet.
    TempDir dir;
    Certificate certificate;
    ServiceDouble peer;
    std::unique_ptr<User> account;
    FileResourceHandler resources;
    PasswordDevice device;
    DeviceSettings settings;
    SearchManager searches;
    SessionManager manager;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Six commands run in one session and their replies are matched by position. The order matters:
// the refused change (3) must leave the password intact for the valid one (4), and 5 shows that
// the new password is in force.
TEST(AccountCommands, PasswordsAreCheckedAndChangedAndNeverLogged) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        LogCapture& log = LogCapture::instance();
        // Set before the world is built, so that the session's log lines come after the mark.
        log.mark();
        World world;
        const std::string steps =
            command(1, "GET_AUTHENTICATE", R"("authenticateParams": {"password": "Dev-Secret-77"})") + ", " +
            command(2, "GET_AUTHENTICATE", R"("authenticateParams": {"password": "Wrong-Guess-31"})") + ", " +
            command(3, "SET_PASSWORD", R"("passwordParams": {"currentPassword": "Wrong-Guess-31", "newPassword": "New-Secret-55"})") +
            ", " + command(4, "SET_PASSWORD", R"("passwordParams": {"currentPassword": "Dev-Secret-77", "newPassword": "New-Secret-55"})") +
            ", " + command(5, "GET_AUTHENTICATE", R"("authenticateParams": {"password": "New-Secret-55"})") + ", " +
            command(6, "RESOURCE_AUTHORIZE",
                    R"("resourceAuthorizeParams": {"path": "/Network/srv", "domain": "W", "user": "u", "password": "Net-Secret-19"})");
        ASSERT_TRUE(world.run(steps, 6)) << world.peer.controlLog();
        const std::vector<std::string> replies = world.replies();
        const std::vector<std::string> expected = {
            R"("responseID":1,"rsp":"OK","getAuthenticateResult":true)",
            R"("responseID":2,"rsp":"OK","getAuthenticateResult":false)",
            R"("responseID":3,"rsp":"OK","getPasswordResult":false)",
            R"("responseID":4,"rsp":"OK","getPasswordResult":true)",
            R"("responseID":5,"rsp":"OK","getAuthenticateResult":true)",
            R"("responseID":6,"rsp":"EXCEPTION","error":"Network resource not found: /Network/srv")",
        };
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(has(replies.at(i), expected[i])) << replies[i];
        EXPECT_EQ(world.device.password(), "New-Secret-55");

        // Waits for the last command's line, so the checks below work on a log that has reached
        // command 6.
        ASSERT_TRUE(log.waitFor("getResourceAuthorize() params="));
        const std::string text = log.text();
        // Commands 1, 2 and 5 are checks, 3 and 4 are changes. The exact counts show that the
        // masked lines were really written, which the search for secrets alone would not.
        EXPECT_EQ(countOf(text, "getAuthenticate() params=xxxxxxx"), 3u) << text;
        EXPECT_EQ(countOf(text, "setPassword() params=xxxxxxx"), 2u);
        // Includes the wrong guess and the network password, so refused commands are held to the
        // same rule.
        for (const char* secret : {"Dev-Secret-77", "Wrong-Guess-31", "New-Secret-55", "Net-Secret-19"})
            EXPECT_FALSE(has(text, secret)) << secret;
    });
}

// One search with id 42 is started, polled four times, aborted and polled once more; the batches
// together must name every expected path exactly once.
TEST(SearchCommands, EveryMatchOfALargeTreeArrivesOnceInFullVirtualPaths) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        World world;
        // 100 folders of 200 files; every tenth file matches. The sanitizer
        // builds walk a fifth of it: the checks are the same, the run is
        // several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        const int folders = 20;
#else
        const int folders = 100;
#endif
        const std::string tree = world.dir / "tree";
        ::mkdir(tree.c_str(), 0755);
        std::vector<std::string> expected;
        // 100 folders give 20,000 files with 2,000 matches, of which 1,980 are expected because d7
        // is blocked; 20 folders give 4,000 files, 400 matches and 380 expected.
        for (int d = 0; d < folders; ++d) {
            const std::string folder = "d" + std::to_string(d);
            ::mkdir((tree + "/" + folder).c_str(), 0755);
            for (int i = 0; i < 200; ++i) {
                // i % 10 is zero for 0, 10 and so on up to 190, which makes 20 matching names per
                // folder, such as Match_3_10 in d3. The capital M also requires the expression
                // "match" to ignore case.
                const std::string name = (i % 10 ? "file_" : "Match_") + std::to_string(d) + "_" + std::to_string(i);
                std::ofstream(tree + "/" + folder + "/" + name) << "x";
                if (i % 10 == 0 && d != 7) expected.push_back("/tree/" + folder + "/" + name);
            }
        }
        ::mkdir((tree + "/.cache").c_str(), 0755);
        // A matching name inside a dot folder, deliberately left out of expected.
        std::ofstream(tree + "/.cache/Match_hidden") << "x";
        // Blocked before the session starts, so the walk meets the rule from its first step.
        DataHandler::getSettings()->addBlockPath(tree + "/d7");
        ::chmod(world.dir.path.c_str(), 0755);

        // maxEntries lies far above the 1,980 expected matches, so the limit cannot cut the result
        // short.
        std::string steps =
            command(1, "SEARCH_START", R"("searchStartParams": {"paths": ["/tree"], "expression": "match", "maxEntries": 100000, "searchID": 42})");
        // Reuses id 42 while the first search still holds it; the refusal must leave that search
        // running.
        steps += ", " + command(2, "SEARCH_START", R"("searchStartParams": {"paths": ["/tree"], "expression": "x", "searchID": 42})");
        // Request ids run from 3 to 6, each update after a pause that gives the walk time to
        // collect matches.
        for (int i = 0; i < 4; ++i)
            steps += R"(, {"pause": 0.5}, )" + command(3 + i, "SEARCH_UPDATE", R"("searchUpdateParams": {"searchID": 42})");
        // The aborting update is still answered, but it gives up the id, so command 8 must find 42
        // unknown.
        steps += ", " + command(7, "SEARCH_UPDATE", R"("searchUpdateParams": {"searchID": 42, "abort": true})");
        steps += ", " + command(8, "SEARCH_UPDATE", R"("searchUpdateParams": {"searchID": 42})");
        ASSERT_TRUE(world.run(steps, 8)) << world.peer.controlLog().substr(0, 4000);
        const std::vector<std::string> replies = world.replies();
        EXPECT_TRUE(has(replies[0], R"("getSearchStartResult":true)")) << replies[0];
        EXPECT_TRUE(has(replies[1], R"("error":"Attempt to initiate existing search")")) << replies[1];
        std::string batches;
        // A reply's index is one below its request id: 2 to 6 are the four updates and the abort.
        for (size_t i = 2; i < 7; ++i) batches += replies[i];
        // Every name counted in one pass: the batches are large.
        std::map<std::string, size_t> names;
        const std::string key = "\"name\":\"";
        // Each turn moves at past the key and then to the closing quote, so the next search starts
        // behind the name just counted.
        for (size_t at = batches.find(key); at != std::string::npos; at = batches.find(key, at)) {
            at += key.size();
            const size_t end = batches.find('"', at);
            ASSERT_NE(end, std::string::npos);
            ++names[batches.substr(at, end - at)];
            at = end;
        }
        // Looking up a missing path would insert it with 0, but the assertion ends the test there,
        // so the size comparison below stays meaningful. Together the two rule out lost, repeated
        // and extra names.
        for (const std::string& path : expected) ASSERT_EQ(names[path], 1u) << path;
        EXPECT_EQ(names.size(), expected.size());
        // Already implied by the size check, but a failure here names the cause: a blocked or a
        // hidden folder was searched.
        EXPECT_EQ(countOf(batches, "\"name\":\"/tree/d7/"), 0u);
        EXPECT_EQ(countOf(batches, "Match_hidden"), 0u);
        // The walk ends well within the updates: the last batches are complete.
        EXPECT_TRUE(has(replies[5], R"("complete":true)")) << replies[5].substr(0, 300);
        // The update before it already reported completion, so the abort has nothing left to
        // deliver: a batch holds just the matches not yet handed out.
        EXPECT_TRUE(has(replies[6], R"("count":0,"complete":true)")) << replies[6].substr(0, 300);
        EXPECT_TRUE(has(replies[7], R"("error":"Search update request for invalid search ID: 42")")) << replies[7];
    });
}

}  // namespace
