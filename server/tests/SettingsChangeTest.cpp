// Configuration commands that run at once, one of them failing its save:
// each change is one step, so what runs afterwards is what the file holds.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/FileTools.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "server/tests/AdminRequests.h"

using admin_test::ADMIN;
using tov_shared::testing_support::runForked;
using tov_shared::testing_support::TempDir;

namespace {

// The save of a thread that set it fails, as a full disk would fail it.
thread_local bool failThisSave = false;

// admin_test::run without its shared count of refused logins, for threads.
int runCommand(const std::string& uri) {
    using namespace http::server;
    request_handler handler("/nonexistent");
    handler.set_own_host_names([] { return std::vector<std::string>(); });
    request req;
    req.method = "GET";
    req.uri = uri;
    // The handler is called directly with no socket behind it, so the peer fields a connection
    // would supply are filled in by hand.
    req.peer_address = "127.0.0.1";
    req.peer_loopback = true;
    req.headers.push_back({"Authorization", admin_test::basic(ADMIN)});
    reply rep;
    handler.handle_request(req, rep);
    return rep.status;
}

// Copies of the settings both commands touch, held by value so that a later reload cannot alter a
// snapshot already taken.
struct Seen {
    std::string domain, host, proxyServer;
    bool network;
    int32_t proxyPort, proxyType;
    bool operator==(const Seen& o) const {
        return domain == o.domain && host == o.host && proxyServer == o.proxyServer && network == o.network &&
               proxyPort == o.proxyPort && proxyType == o.proxyType;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.domain << "|" << s.host << "|" << s.network << "|" << s.proxyServer << ":" << s.proxyPort
               << "/" << s.proxyType;
}

// Reads the settings in memory, not the file. Call it only when no command is running, since the
// fields are fetched one after another and a change in between would give a mixed snapshot.
Seen running() {
    const tov_shared::CfgSettings* s = tov_shared::DataHandler::getSettings();
    return {s->getDefaultDomain(), s->getHostOverride(), s->getProxyServer(),
            s->getNetworkEnabled(), s->getProxyPort(), s->getProxyType()};
}

TEST(SettingsChangeTest, CommandsAtOnceLeaveTheRunningSettingsAsTheFileHoldsThem) {
    runForked([] {
        TempDir dir;
        tov_shared::FileTools::setPaths(dir.path + "/vessolin.connector", "vessolinapp");
        http::server::request_command::setProcessCommand(&http::server::process_command::processCommand);
        tov_shared::DataHandler::getSettings()->reset();
        // Gives the first round a file to start from, written before the hook below is in place.
        tov_shared::DataHandler::writeSettings();
        // The hook is shared by all threads but tests a thread_local flag, so it throws only for a
        // save made on a thread that set it.
        tov_shared::DataHandler::setBeforeReplaceHook([](const std::string&) {
            if (failThisSave) throw std::runtime_error("refused by the test");
        });
        int mismatches = 0;
        std::string first;
        // Many rounds, because the order in which the three threads meet is left to the scheduler.
        for (int round = 0; round < 200; ++round) {
            const std::string n = std::to_string(round);
            int failedStatus = 0, globalStatus = 0, proxyStatus = 0;
            std::thread failing([&] {
                // Needs no clearing: the flag belongs to this thread, and every round starts new
                // ones.
                failThisSave = true;
                failedStatus = runCommand("/?cmd=set-global&default-domain=FAIL" + n + "&host-override=fail" + n +
                                       "&network-enabled=" + (round % 2 ? "true" : "false"));
            });
            // Sends the opposite network value to the failing command, so a leak shows there too.
            // In round 7 the failing one asks for FAIL7 and true, this one for OK7 and false.
            std::thread saved([&] {
                globalStatus = runCommand("/?cmd=set-global&default-domain=OK" + n + "&host-override=ok" + n +
                                       "&network-enabled=" + (round % 2 ? "false" : "true"));
            });
            std::thread proxy([&] {
                proxyStatus = runCommand("/?cmd=set-proxy&type=" + std::string(round % 2 ? "http" : "socks5") +
                                      "&server=10.0.0." + std::to_string(round % 250 + 1) + "&port=" +
                                      std::to_string(3000 + round));
            });
            // All three are joined before any ASSERT, which returns from the lambda on failure;
            // destroying a joinable std::thread would end the process.
            failing.join();
            saved.join();
            proxy.join();
            ASSERT_EQ(failedStatus, 500) << round;
            ASSERT_EQ(globalStatus, 200) << round;
            ASSERT_EQ(proxyStatus, 200) << round;
            // Must be taken before readSettings, which loads the file into the same settings that
            // running() reads.
            const Seen before = running();
            // A restart of the settings: what the file holds.
            ASSERT_TRUE(tov_shared::DataHandler::readSettings(false)) << round;
            const Seen file = running();
            if (!(before == file)) {
                // Counts every mismatch but keeps the text of the first alone.
                if (mismatches++ == 0) {
                    std::ostringstream text;
                    text << "round " << round << ": running " << before << ", file " << file;
                    first = text.str();
                }
            }
        }
        tov_shared::DataHandler::setBeforeReplaceHook(nullptr);
        EXPECT_EQ(mismatches, 0) << first;
    });
}

}  // namespace
