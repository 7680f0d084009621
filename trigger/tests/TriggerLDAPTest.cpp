// The directory commands of the service, sent to a device's trigger logic as
// its channel reader does, answered to the service double (which gunzips the
// GET answers itself), with a real slapd behind the scans. Each case runs in
// a forked child inside a network namespace of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/FileTools.h"
#include "common/Json.h"
#include "config/DataHandler.h"
#include "device/DeviceSettings.h"
#include "ldap/LDAPManager.h"
#include "ldap/tests/SlapdServer.h"
#include "shared/lightAPI/JsonTree.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"
#include "trigger/DIDKeyPairMap.h"
#include "trigger/TriggerLogic.h"
#include "trigger/tests/FakeDevice.h"
#include "trigger/tests/ServiceCrypto.h"

using namespace tov_shared;
using service_double::Certificate;
using service_double::ServiceDouble;
using service_double::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::SlapdServer;
using testing_support::waitUntil;

namespace {

// One id serves the logic's configuration, the events, the key the credentials are encrypted with
// and the servers a test adds itself. A command and its credentials fit together only while all of
// them use it.
const char* const kDID = "DID-LDAP-1";

// A device's trigger logic, not started: events go straight to notify.
struct Dispatch {
    Dispatch() : settings(nullptr), logic(&mailbox, &settings) {
        settings.setProductionListener(&device);
        settings.setHost(&host, 1);
        // Nothing has to listen at this address, because start() is not called and so no redirect
        // request goes out.
        logic.setConfig(TriggerConfig("https://127.0.0.1:9/redirect", "", "", 60000, DeviceID(kDID), 0, "",
                                      "Startup"));
    }
    // notify takes the parsed event and the raw line, so both are made from the same text.
    void send(const std::string& line) { logic.notify(TriggerEvent::fromJSON(line), line); }

    // Members are built in this order and destroyed in reverse. The host is built from the device,
    // and the logic is given the addresses of the mailbox and the settings, so the logic has to
    // come last.
    trigger_test::FakeDevice device;
    trigger_test::FakeHost host{device};
    DeviceSettings settings;
    PersistentTrigger mailbox;
    TriggerLogic logic;
};

// One answer as the double recorded it.
struct Answer {
    std::string method;
    std::map<std::string, std::string> params;
    std::string body;  // gunzipped by the double for the GET answers
};

// Waits up to 20 seconds for the first request to path and reads that one only, so each command
// that expects an answer needs a path of its own. After a time-out the Answer is empty, and the
// caller's comparisons fail on empty strings.
Answer answerTo(const ServiceDouble& peer, const std::string& path) {
    Answer answer;
    if (!peer.waitForRequestsTo(path, 1, seconds(20))) return answer;
    const JsonTree entry = parseTree(peer.requestsTo(path).front().entry);
    answer.method = Json::getString(entry.get(), "method", "");
    // The double logs the parameters as an array of [name, value] pairs. A pair without two
    // strings is skipped, and for a repeated name the last value stays.
    for (JsonNode* pair : Json::children(arrayMember(entry.get(), "params"))) {
        const JsonNode* name = Json::arrayItem(pair, 0);
        const JsonNode* value = Json::arrayItem(pair, 1);
        if (name && value && name->valuestring && value->valuestring)
            answer.params[name->valuestring] = value->valuestring;
    }
    // The marker keeps an answer that was not gzipped apart from one whose unzipped body is empty.
    answer.body = Json::getString(entry.get(), "gunzipped", "<not gzip>");
    return answer;
}

// Builds the command line with the request id taken from the path: "/add" gives the RID "rid-add"
// and the responseURL "${url}/add", which Service::line completes later. Values are not escaped,
// and extra must be empty or begin with its own comma.
std::string event(const std::string& command, const std::string& path, const std::string& dsid,
                  const std::string& extra = "") {
    return "{\"command\":\"" + command + "\",\"DID\":\"" + kDID + "\",\"RID\":\"rid-" + path.substr(1) +
           "\",\"DSID\":\"" + dsid + "\",\"responseURL\":\"${url}" + path + "\"" + extra + "}";
}

// The double, trusted through SSL_CERT_FILE, and the settings file in a
// folder of the test's own.
struct Service {
    // The comma expression runs setup once the certificate exists and before the double is built.
    // This holds because certificate is declared ahead of peer; swapping the two would make setup
    // read a path that is not there yet.
    explicit Service(const TempDir& dir) : certificate(dir), peer((setup(dir), dir), certificate, "{}") {}
    void setup(const TempDir& dir) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        // With these paths the settings file is dir's ".vessolin-config", which the add and remove
        // test reads back.
        FileTools::setPaths(dir.path + "/vessolin.connector", "vessolinapp");
        LDAPManager::installInSettings();
    }
    // Puts the double's address in place of the first "${url}". The text must contain that marker:
    // without it find returns npos and replace throws std::out_of_range.
    std::string line(std::string text) const {
        const std::string marker = "${url}";
        text.replace(text.find(marker), marker.size(), peer.url(""));
        return text;
    }
    Certificate certificate;
    ServiceDouble peer;
};

// Encrypts a single text with the public key of kDID. If encryption yields nothing the result is
// an empty string, so the failure shows up later as a wrong principal or password.
std::string encrypted(const std::string& text) {
    const auto cipher = trigger_test::serviceEncrypt(DIDKeyPairMap::publicKey(kDID), {text});
    return cipher.empty() ? "" : cipher.front();
}

// The bind credentials of an add or update, encrypted for the device.
std::string readerCredentials() {
    // The leading comma lets the text follow other fields or be the whole of event's extra, as in
    // the update of "ds-none".
    return R"(,"principal":")" + encrypted("cn=reader,dc=alpha,dc=test") + R"(","password":")" +
           encrypted("Reader-Pw-1") + "\"";
}

}  // namespace

// Follows "ds-1" from its add to a second remove. The pointer fetched after the add is kept
// throughout, so the later checks also show what a holder of an older pointer sees.
TEST(TriggerLDAPTest, AddUpdateAndRemoveAnswerWithTheirStatus) {
    service_double::inNamespace([] {
        TempDir dir;
        Service service(dir);
        LDAPManager::setDeviceLookup([](const std::string&) { return LDAPManager::DeviceState::Absent; });
        Dispatch d;
        const std::string credentials = readerCredentials();
        d.send(service.line(event("LDAP_ADD", "/add", "ds-1",
                                  R"(,"ldapHost":"dc1.example.test","ldapPort":-1,"ssl":true,"ldapSecurity":"simple")" +
                                      credentials)));
        Answer a = answerTo(service.peer, "/add");
        EXPECT_EQ(a.method, "GET");
        // Add, update and remove carry their whole result as text in the status parameter,
        // compared here down to its spaces. LDAP_GET differs: it sends the bare code there and the
        // JSON in the body.
        EXPECT_EQ(a.params["status"], "{ \"result\":true }");
        EXPECT_EQ(a.params["DID"], kDID);
        EXPECT_EQ(a.params["RID"], "rid-add");
        EXPECT_EQ(a.params["SID"], "ds-1");
        auto server = LDAPManager::getInstance()->findServer("ds-1");
        ASSERT_NE(server, nullptr);
        // The command carried only ciphertext, so these plain values show that the device's own
        // key opened both fields.
        EXPECT_EQ(server->getPrincipal(), "cn=reader,dc=alpha,dc=test");
        EXPECT_EQ(server->getPassword(), "Reader-Pw-1");
        // The add sent port -1 with ssl true, which becomes 636, the standard port for LDAP over
        // TLS. The explicit 3389 of the update below is kept as sent.
        EXPECT_EQ(server->getPort(), 636);
        const std::string written = testing_support::readAll(dir.path + "/.vessolin-config");
        EXPECT_NE(written.find("dc1.example.test"), std::string::npos);
        // The host is readable in the settings file, but the password must not appear there as
        // plain text.
        EXPECT_EQ(written.find("Reader-Pw-1"), std::string::npos);

        d.send(service.line(event("LDAP_UPDATE", "/update", "ds-1",
                                  R"(,"ldapHost":"dc2.example.test","ldapPort":3389,"ssl":false)" + credentials)));
        EXPECT_EQ(answerTo(service.peer, "/update").params["status"], "{ \"result\":true }");
        // Read through the pointer from before the update: the existing object is changed in
        // place, not exchanged for a new one.
        EXPECT_EQ(server->getHost(), "dc2.example.test");
        EXPECT_EQ(server->getPort(), 3389);
        EXPECT_EQ(server->getStatus(), LDAP_QUERY_PENDING);

        d.send(service.line(event("LDAP_UPDATE", "/update-none", "ds-none", credentials)));
        EXPECT_EQ(answerTo(service.peer, "/update-none").params["status"], "{ \"result\":false, \"code\":1108 }");

        d.send(service.line(event("LDAP_REMOVE", "/remove", "ds-1")));
        EXPECT_EQ(answerTo(service.peer, "/remove").params["status"], "{ \"result\":true }");
        // Removal takes the server off the list but leaves the object alive for those who still
        // hold it; isRemoved is how they can tell.
        EXPECT_TRUE(server->isRemoved());
        EXPECT_EQ(LDAPManager::getInstance()->findServer("ds-1"), nullptr);
        // Removing twice is reported as 1108, the same code as for an id that never existed.
        d.send(service.line(event("LDAP_REMOVE", "/remove-again", "ds-1")));
        EXPECT_EQ(answerTo(service.peer, "/remove-again").params["status"], "{ \"result\":false, \"code\":1108 }");
        EXPECT_EQ(testing_support::readAll(dir.path + "/.vessolin-config").find("dc2.example.test"),
                  std::string::npos);
        LDAPManager::getInstance()->shutdown();
    });
}

// A directory command whose save fails is taken back whole: the master
// list stays what the file holds, and nothing is answered.
TEST(TriggerLDAPTest, ACommandWhoseSaveFailsLeavesTheListAsTheFileHoldsIt) {
    service_double::inNamespace([] {
        TempDir dir;
        Service service(dir);
        LDAPManager::setDeviceLookup([](const std::string&) { return LDAPManager::DeviceState::Absent; });
        Dispatch d;
        const std::string credentials = readerCredentials();
        const auto failSaves = [](bool fail) {
            if (!fail) return DataHandler::setBeforeReplaceHook(nullptr);
            // Throwing from this hook makes the save fail as a full disk would, before the
            // settings file is replaced. Passing nullptr above lets saves through again.
            DataHandler::setBeforeReplaceHook([](const std::string&) {
                throw std::system_error(ENOSPC, std::generic_category(), "the disk is full");
            });
        };
        LDAPManager* manager = LDAPManager::getInstance();

        failSaves(true);
        d.send(service.line(event("LDAP_ADD", "/add-lost", "ds-1",
                                  R"(,"ldapHost":"dc1.example.test","ldapPort":389,"ssl":false)" + credentials)));
        EXPECT_EQ(manager->findServer("ds-1"), nullptr);

        // The hook is cleared straight after the lost command, with no wait between, so the test
        // relies on the save being tried before notify returns. The add below reuses "ds-1", which
        // works only if the failed add left nothing behind.
        failSaves(false);
        d.send(service.line(event("LDAP_ADD", "/add", "ds-1",
                                  R"(,"ldapHost":"dc1.example.test","ldapPort":389,"ssl":false)" + credentials)));
        EXPECT_EQ(answerTo(service.peer, "/add").params["status"], "{ \"result\":true }");
        const auto server = manager->findServer("ds-1");
        ASSERT_NE(server, nullptr);
        // The lost update would change host, port and ssl together, so an unchanged key shows that
        // none of them stuck.
        const std::string stored = server->getKey();

        failSaves(true);
        d.send(service.line(event("LDAP_UPDATE", "/update-lost", "ds-1",
                                  R"(,"ldapHost":"dc2.example.test","ldapPort":3389,"ssl":true)" + credentials)));
        EXPECT_EQ(server->getKey(), stored);
        d.send(service.line(event("LDAP_REMOVE", "/remove-lost", "ds-1")));
        // The same object must be on the list, not an equal copy, and its removed mark must be
        // unset again.
        EXPECT_EQ(manager->findServer("ds-1"), server);
        EXPECT_FALSE(server->isRemoved());
        failSaves(false);

        d.send(service.line(event("LDAP_REMOVE", "/remove", "ds-1")));
        EXPECT_EQ(answerTo(service.peer, "/remove").params["status"], "{ \"result\":true }");
        // Checked last, after the answer to the later "/remove" has arrived, so that a wrongly
        // sent answer to a lost command has had time to show up.
        for (const char* path : {"/add-lost", "/update-lost", "/remove-lost"}) {
            EXPECT_TRUE(service.peer.requestsTo(path).empty()) << path;
        }
        LDAPManager::getInstance()->shutdown();
    });
}

// Holds the scans' device lookups while closed.
class Valve {
public:
    // Reports itself as waiting, wakes held() and blocks until the valve opens. With the valve
    // open the condition is true at once, and the count is back down before the mutex is released.
    LDAPManager::DeviceState pass() {
        std::unique_lock<std::mutex> lock(mtx);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
        --waiting;
        return LDAPManager::DeviceState::Enabled;
    }
    void set(bool value) {
        std::lock_guard<std::mutex> lock(mtx);
        open = value;
        cv.notify_all();
    }
    // True as soon as a lookup is blocked inside pass(), false after 20 seconds without one. It is
    // of use only while the valve is closed, since an open one never shows a raised count.
    bool held() {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, seconds(20), [this] { return waiting > 0; });
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    // Open from the start, so the direct performScans call runs through without blocking.
    bool open = true;
    int waiting = 0;
};

TEST(TriggerLDAPTest, GetAndSyncGetDeliverStatusOrTheResultsGzipped) {
    service_double::inNamespace([] {
        TempDir dir;
        Service service(dir);
        SlapdServer slapd;
        Valve valve;
        // The lookup refers to a local valve, so the manager has to be shut down before this scope
        // ends.
        LDAPManager::setDeviceLookup([&valve](const std::string&) { return valve.pass(); });
        LDAPManager* manager = LDAPManager::getInstance();
        auto server = std::make_shared<LDAPServer>(DeviceID(kDID), "ds-live", "127.0.0.1", slapd.port(), false,
                                                   "simple", SlapdServer::READER, SlapdServer::READER_PASSWORD);
        // Added directly, not by LDAP_ADD, so the reader's credentials need no encryption here.
        manager->addServer(server, false);
        Dispatch d;
        const std::string gzip = R"(,"ldapEncoding":"gzip")";

        d.send(service.line(event("LDAP_GET", "/unknown", "ds-none", gzip)));
        Answer a = answerTo(service.peer, "/unknown");
        EXPECT_EQ(a.method, "POST");
        EXPECT_EQ(a.params["status"], "1108");
        EXPECT_EQ(a.params["SID"], "ds-none");
        EXPECT_EQ(a.body, "{ \"result\":false, \"code\":1108 }");

        // Never queried; the encoding's letter case does not matter.
        d.send(service.line(event("LDAP_GET", "/pending", "ds-live", R"(,"ldapEncoding":"GZIP")")));
        a = answerTo(service.peer, "/pending");
        EXPECT_EQ(a.params["status"], "1101");
        EXPECT_EQ(a.body, "{ \"result\":false, \"code\":1101 }");
        // Any other encoding, or none, gets no answer at all.
        d.send(service.line(event("LDAP_GET", "/unsent", "ds-live", R"(,"ldapEncoding":"deflate")")));
        d.send(service.line(event("LDAP_GET", "/unsent", "ds-live")));

        // The status is read right after this call, so the scan has to be complete when it
        // returns.
        manager->performScans();
        ASSERT_EQ(server->getStatus(), LDAP_QUERY_SUCCESS);
        // Kept for the later comparisons too: the directory does not change, so the batch and sync
        // scans that follow must yield the same text.
        const std::string results = server->getResultsJson();
        d.send(service.line(event("LDAP_GET", "/results", "ds-live", gzip)));
        a = answerTo(service.peer, "/results");
        EXPECT_EQ(a.params["status"], "1100");
        EXPECT_EQ(a.body, results);
        EXPECT_NE(a.body.find("\"gid\":\"cn=staff,ou=groups,dc=alpha,dc=test\""), std::string::npos);

        // A sync asked for while a batch runs waits behind it.
        valve.set(false);
        ASSERT_TRUE(manager->startPeriodicScans());
        // Without this wait the sync could be asked for before the batch has begun, and would then
        // be answered with 1113 instead of 1111.
        ASSERT_TRUE(valve.held());
        const std::string sync = gzip + R"(,"ldapSyncContacts":true)";
        // With ldapSyncContacts true the command asks for a sync scan. The first one behind the
        // batch is latched and answered with 1111, a repeat while latched gets 1110, and a
        // collection without that field gets 1112 until results are there.
        d.send(service.line(event("LDAP_SYNC_GET", "/sync-1", "ds-live", sync)));
        EXPECT_EQ(answerTo(service.peer, "/sync-1").body, "{ \"result\":false, \"code\":1111 }");
        EXPECT_EQ(server->getSyncStatus(), LDAP_SYNC_LATCHED);
        d.send(service.line(event("LDAP_SYNC_GET", "/sync-2", "ds-live", sync)));
        EXPECT_EQ(answerTo(service.peer, "/sync-2").body, "{ \"result\":false, \"code\":1110 }");
        d.send(service.line(event("LDAP_SYNC_GET", "/collect-early", "ds-live", gzip)));
        EXPECT_EQ(answerTo(service.peer, "/collect-early").body, "{ \"result\":false, \"code\":1112 }");
        valve.set(true);
        // The manager stays busy through the batch and the latched sync behind it, so the sync
        // status can be checked directly afterwards.
        ASSERT_TRUE(waitUntil([&] { return !manager->isBusy(); }, seconds(60)));
        EXPECT_EQ(server->getSyncStatus(), LDAP_SYNC_SET);

        // Without ldapSyncContacts the command collects: it delivers the finished sync's results
        // and sets the latch back to idle, ready for the next sync.
        d.send(service.line(event("LDAP_SYNC_GET", "/collect", "ds-live", gzip)));
        a = answerTo(service.peer, "/collect");
        EXPECT_EQ(a.params["status"], "1100");
        EXPECT_EQ(a.body, results);
        EXPECT_EQ(server->getSyncStatus(), LDAP_SYNC_IDLE);

        // No batch: the sync scan starts at once.
        d.send(service.line(event("LDAP_SYNC_GET", "/sync-3", "ds-live", sync)));
        EXPECT_EQ(answerTo(service.peer, "/sync-3").body, "{ \"result\":false, \"code\":1113 }");
        // The 1113 answer goes out before the scan has finished, so its end is awaited through the
        // sync status.
        ASSERT_TRUE(waitUntil([&] { return server->getSyncStatus() == LDAP_SYNC_SET; }, seconds(30)));
        // A plain GET leaves the latch alone.
        d.send(service.line(event("LDAP_GET", "/plain", "ds-live", gzip)));
        EXPECT_EQ(answerTo(service.peer, "/plain").body, results);
        EXPECT_EQ(server->getSyncStatus(), LDAP_SYNC_SET);

        // Large results travel whole (only their log line is shortened).
        auto big = std::make_shared<LDAPServer>(DeviceID(kDID), "ds-big", "127.0.0.1", slapd.port(), false,
                                                "simple", "", "");
        const std::string large = "{\"context\":[{\"name\":\"" + std::string(40000, 'n') +
                                  "\",\"groups\":[],\"users\":[]}]}";
        const JsonTree tree = parseTree(large);
        // No scan fills this server: results and success status are set by hand, so the
        // 40000-character name depends on no directory entry.
        big->setResults(tree.get());
        big->setStatus(LDAP_QUERY_SUCCESS);
        manager->addServer(big, false);
        d.send(service.line(event("LDAP_GET", "/big", "ds-big", gzip)));
        EXPECT_EQ(answerTo(service.peer, "/big").body, large);

        manager->shutdown();
        // A missing answer cannot be waited for, so a late one gets 300 ms to arrive. Both refused
        // encodings share the path because neither may reach it.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_TRUE(service.peer.requestsTo("/unsent").empty());
    });
}
