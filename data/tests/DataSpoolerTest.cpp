// The data spooler end to end against the service double's data host (TLS on
// loopback; the host decrypts with python3-cryptography's AES-GCM and lists
// zips with Python's zipfile): downloads plain and encrypted, a range, an
// empty file, a missing file, a file that shrank; uploads plain and
// encrypted, of known and unknown size, cut, refused or onto a full volume;
// folder zips one and three at once; view-only without and with a
// converter; reports; a renewed authorisation; unscanned uploads where a
// scan is required; a device without an account. The account is the
// fixture user vtest_alice, through PAM.
//
// Every case runs in a forked child: the settings object, the PKI keys and
// the compression queue are process-wide. The rows of a table share nothing
// (each has its own double, folders and log), so their children run at once.
// The RSA pairs are made once per test process (ReusedKeyPairs.h), except
// where the renewed authorisation makes the device's pair anew.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/Json.h"
#include "common/InstalledInstance.h"
#include "common/JsonNode.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/ThreadCount.h"
#include "common/tests/suite/TestPaths.h"
#include "config/CfgSettings.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/CompressSpooledData.h"
#include "data/DataSpooler.h"
#include "data/SocketPool.h"
#include "data/tests/DataTestSupport.h"
#include "data/tests/ForkedCases.h"
#include "data/tests/ReusedKeyPairs.h"
#include "device/DeviceSettings.h"
#include "reports/ReportDefinition.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"
#include "shared/lightAPI/DataSpoolerErrorMap.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/resource/FileResourceHandler.h"
#include "tests/peer/ServiceDouble.h"
#include "thumbs/ViewOnly.h"

using namespace tov_shared;
namespace sd = service_double;
using sd::uploadPattern;
using testing_support::readAll;
using testing_support::runForked;
using testing_support::waitUntil;

namespace {

const char* const kDevice = "DEV-SPOOL";
// 18 bytes decoded: the IV is the first 12.
const char* const kToken = "dG9rZW4taXYtYnl0ZXMtMTIz";

bool fixtureUsers() { return ::getpwnam("vtest_alice") != nullptr; }

// What the data host recorded of one connection when it ended.
struct Seen {
    bool found = false;
    std::vector<std::string> states;  // frame states in order
    std::vector<std::string> errors;  // error_str of ERROR frames
    int64_t startSize = -2, startEncsize = -2, startSecurity = -1;
    std::string mime;
    int noops = 0;
    bool shortRead = false;
    bool hasContent = false;
    std::string content;
    std::vector<std::string> zip;  // "name size"
    std::string decryptError;
    std::vector<int64_t> blockSizes;  // plain length of each encrypted block
    int64_t cut = -1;                 // encrypted bytes read before the host reset
};

// Whose RSA pairs a world's transfers use: the process's reused ones
// (ReusedKeyPairs.h), or pairs made where the agent and the double make them.
enum class Keys { reused, fresh };

class SpoolerWorld {
public:
    explicit SpoolerWorld(int32_t security, const std::string& dataRoute = "{}", Keys keys = Keys::reused)
        : root(dir.file("root")), alice("vtest_alice", "Alice-Pass-1", "", false), device(root, kDevice), settings(&alice) {
        File(root).createDirectories(true);
        // The account passes through the test's folder to its root.
        ::chmod(dir.path.c_str(), 0711);
        File(dir.file("app")).createDirectories(true);
        FileTools::setPaths(dir.file("app/vessolin.connector"), "bin");
        chownToAlice(root);
        certificate = std::make_unique<sd::Certificate>(dir);
        ::setenv("SSL_CERT_FILE", certificate->cert.c_str(), 1);
        std::string pki = "{}";
        if (keys == Keys::reused) {
            reusedKeys.emplace();
            const std::string serverKey = dir.file("server_key.pem");
            sd::writeText(serverKey, data_test::reusedKeyPairs().server);
            pki = "{\"server_key\": \"" + serverKey + "\"}";
        }
        service = std::make_unique<sd::ServiceDouble>(
            dir, *certificate, "{\"/pki\": {\"pki\": " + pki + "}, \"@data\": " + dataRoute + "}");
        CfgSettings* s = DataHandler::getSettings();
        s->addAccount(std::make_shared<CfgShare>(kDevice, "vtest_alice", "Alice-Pass-1", "", "pw", "", "",
                                                 service->url("/pki"), security, ""));
        settings.setProductionListener(&device);
        SocketPool::Hooks hooks;
        hooks.refreshSession = [](Session*) {};
        hooks.rollbackRevision = [this](const DataRequest&) { ++rollbacks; };
        hooks.startTransfer = DataSpooler::factory();
        pool = std::make_unique<SocketPool>(hooks, &settings);
    }
    ~SpoolerWorld() {
        pool->shutdown();
        ::unsetenv("SSL_CERT_FILE");
    }

    void chownToAlice(const std::string& path) const {
        if (::chown(path.c_str(), alice.getUid(), alice.getGid()) != 0) ADD_FAILURE() << "chown " << path;
    }
    std::string put(const std::string& name, const std::string& content) const {
        const std::string path = root + "/" + name;
        File(File(path).getParent()).createDirectories(true);
        std::ofstream(path, std::ios::binary) << content;
        for (std::string p = path; p.size() > root.size(); p = File(p).getParent()) chownToAlice(p);
        return path;
    }
    void route(const std::string& dataRoute) const {
        EXPECT_EQ("OK", service->admin("ROUTE {\"path\": \"@data\", " + dataRoute.substr(1)));
    }

    DataRequest request(int64_t id, const std::string& resource, int64_t size, int64_t start = 0, int64_t end = -1,
                        const std::vector<std::string>& zipPaths = {}, bool viewOnly = false, int32_t mode = 0,
                        int32_t security = -1) const {
        const SessionParams params("127.0.0.1", 4000, "127.0.0.1", service->dataPort(), DeviceID(kDevice),
                                   "Spool device", 30000, 30000);
        const Command command = Command::fromJSON("{\"cmd\":\"GET_RESOURCE\",\"requestID\":" + std::to_string(id) + "}");
        const int32_t bits = security >= 0 ? security : DataHandler::getSettings()->findAccount(kDevice)->getSecurity();
        DataRequest request;
        request.command = command;
        request.sessionParams = params;
        request.resource = resource;
        request.range = LightRange(start, end);
        request.size = size;
        request.mode = mode;
        request.token = kToken;
        request.security = bits;
        request.viewOnly = viewOnly;
        request.viewOnlyMime = viewOnly ? "application/pdf" : "";
        request.zipPaths = zipPaths;
        return request;
    }

    // Starts the transfer and waits until the data host has seen connection
    // number end and the pool is empty.
    Seen transfer(const DataRequest& request, bool download, int number) {
        EXPECT_NO_THROW(pool->request(nullptr, request, download));
        return waitFor(number);
    }
    Seen waitFor(int number) {
        Seen seen;
        EXPECT_TRUE(waitUntil([&] { return (seen = parse(number)).found; }, std::chrono::seconds(60))) << number;
        EXPECT_TRUE(waitUntil([&] { return pool->size() == 0; }, std::chrono::seconds(30)));
        return seen;
    }

    Seen parse(int number) const {
        Seen seen;
        std::istringstream lines(sd::readFinishedLines(dir.file("data.jsonl")));
        for (std::string line; std::getline(lines, line);) {
            const JsonTree tree = parseTree(line);
            if (Json::getInt(tree.get(), "number", 0) != number || !Json::getBool(tree.get(), "closed", false)) continue;
            seen.found = true;
            if (JsonNode* frames = Json::getItem(tree.get(), "frames")) {
                for (JsonNode* f : Json::children(frames)) {
                    const std::string state = Json::getString(f, "state", "");
                    seen.states.push_back(state);
                    if (state == "ERROR") seen.errors.push_back(Json::getString(f, "error_str", ""));
                    if (state == "START") {
                        seen.startSize = Json::getInt(f, "size", -2);
                        seen.startEncsize = Json::getInt(f, "encsize", -2);
                        seen.startSecurity = Json::getInt(f, "security", -1);
                        seen.mime = Json::getString(f, "mime", "");
                    }
                }
            }
            seen.noops = static_cast<int>(Json::getInt(tree.get(), "noops", 0));
            seen.shortRead = Json::getBool(tree.get(), "short", false);
            seen.decryptError = Json::getString(tree.get(), "decrypt_error", "");
            if (JsonNode* sizes = Json::getItem(tree.get(), "block_sizes"))
                for (JsonNode* n : Json::children(sizes)) seen.blockSizes.push_back(n->valueint);
            seen.cut = Json::getInt(tree.get(), "cut", -1);
            if (JsonNode* content = Json::getItem(tree.get(), "content")) {
                seen.hasContent = true;
                seen.content = readAll(Json::getString(content, "path", ""));
            }
            if (JsonNode* zip = Json::getItem(tree.get(), "zip")) {
                for (JsonNode* e : Json::children(zip)) {
                    const JsonNode* name = e->child;
                    if (name && name->valuestring && name->next)
                        seen.zip.push_back(std::string(name->valuestring) + " " + std::to_string(name->next->valueint));
                }
            }
        }
        return seen;
    }

    int32_t stateOf(int64_t id) const { return DataSpoolerErrorMap::getInstance()->getState(kDevice, id); }
    std::vector<std::string> errorsOf(int64_t id) const {
        std::vector<std::string> out;
        for (const auto& e : DataSpoolerErrorMap::getInstance()->getErrors(kDevice, id))
            out.push_back(e.getErrorType().getName());
        return out;
    }

    sd::TempDir dir;
    std::string root;
    User alice;
    data_test::ResourceDevice device;
    DeviceSettings settings;
    std::unique_ptr<sd::Certificate> certificate;
    std::unique_ptr<sd::ServiceDouble> service;
    // Declared before the pool, so it is undone after the pool's spoolers ended.
    std::optional<data_test::ReusedKeysInstalled> reusedKeys;
    std::unique_ptr<SocketPool> pool;
    std::atomic<int> rollbacks{0};
};

std::vector<std::string> states(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Teardown removes generated files after it closed the connection.
bool emptied(const std::string& folder) {
    return waitUntil([&] { return entriesOf(folder).empty(); }, std::chrono::seconds(10));
}

// A private temporary folder for what the process generates, checked empty
// at the end.
void privateTemporaryFolder(const SpoolerWorld& world) {
    File(world.dir.file("tmp")).createDirectories(true);
    ::setenv("TMPDIR", world.dir.file("tmp").c_str(), 1);
}

// Makes the view-only converter the test one, in the given mode (lines of
// its mode file).
void useTestConverter(const SpoolerWorld& world, const std::string& mode) {
    const std::string tools = world.dir.file("tools");
    File(tools).createDirectories(true);
    // The converter runs as the account and keeps its records beside it.
    ::chmod(tools.c_str(), 0777);
    const std::string converter = tools + "/converter";
    std::filesystem::copy_file(std::string(PROJECT_SOURCE_DIR) + "/thumbs/tests/test_converter.sh", converter);
    ::chmod(converter.c_str(), 0755);
    sd::writeText(tools + "/mode", mode);
    DataHandler::getSettings()->setViewOnlyLocation(converter);
}

// Runs body for a plain and for an encrypted transfer, in two children at
// once.
void plainAndEncrypted(const std::function<void(int32_t)>& body) {
    data_test::runForkedAtOnce({{"plain", [&] { body(0); }}, {"encrypted", [&] { body(1); }}});
}

// "up.bin" with a history: old its content now, a kept revision before; the
// revision store in the world's folder.
RevisionManager& fileWithHistory(const SpoolerWorld& world, const std::string& old, std::string& path) {
    File(world.dir.file("revisions")).createDirectories(true);
    RevisionManager& revisions = testing_support::revisionsIn(world.dir.file("revisions"));
    path = world.put("up.bin", "the older one");
    testing_support::keepRevision(revisions, path, old);
    return revisions;
}

class DataSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
        // Made here, so the forked cases inherit them.
        data_test::reusedKeyPairs();
    }
};

TEST_F(DataSpoolerTest, DownloadsArriveByteIdenticalPlainAndEncrypted) {
    plainAndEncrypted([](int32_t security) {
        SpoolerWorld world(security);
        const std::string content = uploadPattern(300000);
        world.put("big.bin", content);
        const Seen seen = world.transfer(world.request(11, "/big.bin", 300000), true, 1);
        EXPECT_EQ(states({"START", "END"}), seen.states);
        EXPECT_EQ(300000, seen.startSize);
        EXPECT_EQ(300000 + 3 * 24, seen.startEncsize);
        EXPECT_EQ(security, seen.startSecurity);
        EXPECT_EQ("", seen.decryptError);
        EXPECT_TRUE(seen.content == content) << "length " << seen.content.size();
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(11));
        EXPECT_EQ(std::vector<std::string>{}, world.errorsOf(11));
        EXPECT_EQ(0, world.rollbacks.load());
    });
}

// Blocks are sealed ahead of the writes; what goes out is what sealing in
// line sent: every block full but the last, each verified by the host with
// the served key. Same key, IV and plain text give the same ciphertext and
// tag, so equal block lengths and content mean equal bytes.
TEST_F(DataSpoolerTest, EncryptedDownloadsKeepTheirBlocksAroundBlockBoundaries) {
    runForked([] {
        SpoolerWorld world(1);
        const int64_t block = 131072;
        int number = 0;
        for (const int64_t size : {int64_t{0}, int64_t{1}, block - 1, block, block + 1, 3 * block + 5}) {
            const std::string content = uploadPattern(static_cast<size_t>(size));
            const std::string name = "f" + std::to_string(size) + ".bin";
            world.put(name, content);
            const int64_t id = 100 + number;
            const Seen seen = world.transfer(world.request(id, "/" + name, size), true, ++number);
            std::vector<int64_t> blocks;
            for (int64_t at = 0; at < size; at += block) blocks.push_back(std::min(block, size - at));
            EXPECT_EQ(states({"START", "END"}), seen.states) << size;
            EXPECT_EQ(size + 24 * static_cast<int64_t>(blocks.size()), seen.startEncsize) << size;
            EXPECT_EQ("", seen.decryptError) << size;
            EXPECT_EQ(blocks, seen.blockSizes) << size;
            EXPECT_TRUE(seen.content == content) << size << ": length " << seen.content.size();
            EXPECT_EQ(std::vector<std::string>{}, world.errorsOf(id)) << size;
        }
    });
}

// The host resets the connection in the middle of an encrypted download: the
// write fails, the transfer ends as a socket error, and the sealer's thread
// is gone with it.
TEST_F(DataSpoolerTest, ACutEncryptedDownloadEndsCleanlyWithNoThreadLeft) {
    runForked([] {
        SpoolerWorld world(1, R"({"connections": {"2": {"mode": "download", "cut_after": 300000}}})");
        world.put("small.bin", uploadPattern(1000));
        world.put("large.bin", uploadPattern(32 << 20));
        // The first transfer starts what stays (the key maker among them).
        Seen seen = world.transfer(world.request(51, "/small.bin", 1000), true, 1);
        ASSERT_EQ(states({"START", "END"}), seen.states);
        const size_t before = testing_support::threadCount();

        seen = world.transfer(world.request(52, "/large.bin", 32 << 20), true, 2);
        EXPECT_EQ(states({"START"}), seen.states);
        EXPECT_GE(seen.cut, 300000);
        EXPECT_TRUE(seen.shortRead);
        EXPECT_EQ((std::vector<std::string>{"ERROR_TYPE_SOCKET_WRITE", "ERROR_TYPE_SOCKET_IO"}), world.errorsOf(52));
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(52));
        EXPECT_TRUE(testing_support::threadsBackTo(before));
    });
}

TEST_F(DataSpoolerTest, ARangeAnEmptyFileAMissingFileAnUnknownSizeAndAShrunkFile) {
    runForked([] {
        SpoolerWorld world(0);
        const std::string content = uploadPattern(300000);
        world.put("big.bin", content);
        world.put("empty.txt", "");
        world.put("small.bin", content.substr(0, 1000));

        Seen seen = world.transfer(world.request(21, "/big.bin", 300000, 100, 199), true, 1);
        EXPECT_EQ(states({"START", "END"}), seen.states);
        EXPECT_EQ(100, seen.startSize);
        EXPECT_TRUE(seen.content == content.substr(100, 100));

        seen = world.transfer(world.request(22, "/empty.txt", 0), true, 2);
        EXPECT_EQ(states({"START", "END"}), seen.states);
        EXPECT_EQ(0, seen.startSize);
        EXPECT_EQ(0, seen.startEncsize);
        EXPECT_TRUE(seen.hasContent && seen.content.empty());

        seen = world.transfer(world.request(23, "/missing.txt", 10), true, 3);
        EXPECT_EQ(states({"ERROR"}), seen.states);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_OPEN"}, seen.errors);
        EXPECT_EQ((std::vector<std::string>{"ERROR_TYPE_OPEN", "ERROR_TYPE_OPEN"}), world.errorsOf(23));
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(23));

        // Of unknown size: to the end of the file, no END.
        seen = world.transfer(world.request(25, "/big.bin", -1), true, 4);
        EXPECT_EQ(states({"START"}), seen.states);
        EXPECT_EQ(-1, seen.startSize);
        EXPECT_EQ(-1, seen.startEncsize);
        EXPECT_TRUE(seen.content == content) << seen.content.size();
        EXPECT_EQ(std::vector<std::string>{}, world.errorsOf(25));

        // Announced 5000, the file holds 1000: no END the service would read
        // as content, an error recorded, the connection closed.
        seen = world.transfer(world.request(24, "/small.bin", 5000), true, 5);
        EXPECT_EQ(states({"START"}), seen.states);
        EXPECT_TRUE(seen.shortRead);
        // What was read before the end is never more than the file held.
        EXPECT_TRUE(seen.content == content.substr(0, seen.content.size()));
        EXPECT_LE(seen.content.size(), 1000u);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_FILE_IO_ERROR"}, world.errorsOf(24));
    });
}

TEST_F(DataSpoolerTest, ADeviceWithoutAccountEndsWithoutAFrame) {
    runForked([] {
        SpoolerWorld world(0);
        world.put("a.txt", "abc");
        DataHandler::getSettings()->removeCode(kDevice);
        const Seen seen = world.transfer(world.request(31, "/a.txt", 3, 0, -1, {}, false, 0, 0), true, 1);
        EXPECT_TRUE(seen.states.empty());
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_DEVICE_ID_NOT_FOUND"}, world.errorsOf(31));
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(31));
    });
}

TEST_F(DataSpoolerTest, AFailedKeyExchangeSendsThePkiErrorFrame) {
    runForked([] {
        SpoolerWorld world(1);
        world.put("a.txt", "abc");
        DataHandler::getSettings()->findAccount(kDevice)->setPkiURL("https://127.0.0.1:1/pki");
        const Seen seen = world.transfer(world.request(41, "/a.txt", 3), true, 1);
        EXPECT_EQ(states({"ERROR"}), seen.states);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_PKI"}, seen.errors);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_PKI"}, world.errorsOf(41));
        EXPECT_FALSE(seen.hasContent);
    });
}


// A report is generated by its script, sent in place of the resource under
// the generated file's type, and removed at teardown; a script that leaves
// no file ends with the report's frame and nothing else.
TEST_F(DataSpoolerTest, AReportIsSentInPlaceOfTheResourceAndRemovedAfterwards) {
    struct Case {
        const char* name;
        bool writes;
    } cases[] = {{"generated", true}, {"script leaves no file", false}};
    data_test::runRowsAtOnce(cases, [](const Case& c) {
        SpoolerWorld world(0);
        const std::string folder = world.dir.file("reports");
        File(folder).createDirectories(true);
        const std::string output = folder + "/usage.txt";
        ShareEntry entry;
        entry.setPath("/Reports");
        entry.setName("usage");
        const std::string script = c.writes ? "printf 'users,4\\n' > " + output : std::string("true");
        DataRequest request = world.request(91, "/Reports/usage", -1);
        request.report = std::make_shared<ReportDefinition>(entry, script, output);
        const Seen seen = world.transfer(request, true, 1);
        if (c.writes) {
            EXPECT_EQ(states({"START", "END"}), seen.states);
            EXPECT_EQ(8, seen.startSize);
            EXPECT_EQ("text/plain", seen.mime);
            EXPECT_EQ("users,4\n", seen.content);
            EXPECT_EQ(std::vector<std::string>{}, world.errorsOf(91));
        } else {
            EXPECT_EQ(states({"ERROR"}), seen.states);
            EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_REPORT"}, seen.errors);
            EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_REPORT"}, world.errorsOf(91));
            EXPECT_FALSE(seen.hasContent);
        }
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(91));
        EXPECT_TRUE(emptied(folder));
    });
}

// The authorisation the key exchange renewed is written to the configuration
// once, at teardown, whether the transfer then went through or not.
TEST_F(DataSpoolerTest, ARenewedAuthorizationIsStoredOnceAlsoAfterAFailure) {
    struct Case {
        const char* name;
        bool present;
    } cases[] = {{"sent", true}, {"resource missing", false}};
    data_test::runRowsAtOnce(cases, [](const Case& c) {
        // The authorisation renews the device's pair: real pairs throughout.
        SpoolerWorld world(1, "{}", Keys::fresh);
        if (c.present) world.put("a.txt", "abc");
        CfgSettings* settings = DataHandler::getSettings();
        settings->setAuthorization("");
        const data_test::ChildLog childLog;
        const Seen seen = world.transfer(world.request(92, "/a.txt", 3), true, 1);
        EXPECT_EQ(c.present ? states({"START", "END"}) : states({"ERROR"}), seen.states);
        const std::string stored = settings->getAuthorization();
        EXPECT_EQ(0u, stored.rfind("auth-", 0)) << stored;
        EXPECT_NE(std::string::npos, readAll(FileTools::getConfigFile("")).find(stored));
        EXPECT_TRUE(waitUntil([&] { return childLog.text().find("Data spooler destroyed") != std::string::npos; }));
        EXPECT_EQ(1u, testing_support::countOf(childLog.text(), "Writing configuration path: "));
    });
}

// An upload the service did not scan, on a device that requires a scan and
// scans nothing itself, is refused before anything is sent; scanned, it goes
// ahead.
TEST_F(DataSpoolerTest, AnUnscannedUploadIsRefusedWhereAScanIsRequired) {
    const auto check = [](bool scanned) {
        SpoolerWorld world(0, R"({"default": {"mode": "upload", "content_size": 9}})");
        File(world.dir.file("revisions")).createDirectories(true);
        testing_support::revisionsIn(world.dir.file("revisions"));
        const std::string path = world.put("av.bin", "old");
        world.settings.setAntivirusRequired(true);
        ASSERT_FALSE(world.settings.isAntivirusActive(false));
        DataRequest request = world.request(93, "/av.bin", 9, 0, -1, {}, false, 1);
        request.serverScanned = scanned;
        const Seen seen = world.transfer(request, false, 1);
        if (scanned) {
            EXPECT_EQ(states({"START", "END"}), seen.states);
            EXPECT_EQ(uploadPattern(9), readAll(path));
            EXPECT_EQ(std::vector<std::string>{}, world.errorsOf(93));
        } else {
            EXPECT_TRUE(seen.states.empty());
            EXPECT_EQ("old", readAll(path));
            EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_NO_SERVER_SCAN_ERROR"}, world.errorsOf(93));
        }
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(93));
    };
    data_test::runForkedAtOnce({{"not scanned", [&] { check(false); }},
                                {"scanned by the service", [&] { check(true); }}});
}


// Uploads replace the old file only when every byte arrived and, of an
// unknown size, the stream ended with TLS's close notification between
// blocks. A cut (a bare TCP close or a reset) keeps the old file and its
// history.
TEST_F(DataSpoolerTest, UploadsCommitOnlyWhenWhole) {
    struct Case {
        const char* name;
        int32_t security;
        int64_t size;  // announced plain size, -1 unknown
        const char* script;
        bool committed;
        // The errors a failed upload records, in order; empty: at least
        // ERROR_TYPE_FILE_IO_ERROR.
        std::vector<std::string> errors = {};
    } cases[] = {
        {"plain, known size", 0, 300000, R"({"mode": "upload", "content_size": 300000})", true},
        {"encrypted, known size", 1, 300000, R"({"mode": "upload", "encrypted": true, "content_size": 300000})", true},
        // The read that finds the connection gone, then the failure it ends in.
        {"plain, cut halfway", 0, 300000, R"({"mode": "upload", "content_size": 300000, "cut_after": 150000})", false,
         {"ERROR_TYPE_SOCKET_READ", "ERROR_TYPE_FILE_IO_ERROR"}},
        {"encrypted, tag tampered", 1, 300000,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "tamper_block": 1})", false},
        {"plain, unknown size, TLS close", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "end": "close_notify"})", true},
        {"encrypted, unknown size, TLS close", 1, -1,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "end": "close_notify"})", true},
        {"plain, unknown size, TCP close after the content", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "end": "tcp"})", false},
        {"encrypted, unknown size, TCP close after the content", 1, -1,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "end": "tcp"})", false},
        {"plain, unknown size, TCP cut inside a block", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "cut_after": 150000})", false},
        {"plain, unknown size, TCP cut at a block boundary", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "cut_after": 131072})", false},
        {"plain, unknown size, reset inside a block", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "cut_after": 150000, "cut_by": "reset"})", false},
        {"plain, unknown size, reset at a block boundary", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "cut_after": 131072, "cut_by": "reset"})", false},
        {"plain, unknown size, reset after the content", 0, -1,
         R"({"mode": "upload", "content_size": 300000, "end": "reset"})", false},
        {"encrypted, unknown size, TCP cut inside a block", 1, -1,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "cut_after": 200000})", false},
        {"encrypted, unknown size, TCP cut at a block boundary", 1, -1,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "cut_after": 131096})", false},
        {"encrypted, unknown size, reset inside a block", 1, -1,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "cut_after": 200000, "cut_by": "reset"})",
         false},
        {"encrypted, unknown size, reset at a block boundary", 1, -1,
         R"({"mode": "upload", "encrypted": true, "content_size": 300000, "cut_after": 131096, "cut_by": "reset"})",
         false},
    };
    data_test::runRowsAtOnce(cases, [](const Case& c) {
        const data_test::ChildLog childLog;
        SpoolerWorld world(c.security, std::string("{\"default\": ") + c.script + "}");
        const std::string old = "the old content";
        std::string path;
        RevisionManager& revisions = fileWithHistory(world, old, path);
        ASSERT_EQ(2u, revisions.getRevisionList(path).size());
        const Seen seen = world.transfer(world.request(51, "/up.bin", c.size, 0, -1, {}, false, 1), false, 1);
        ASSERT_FALSE(seen.states.empty());
        EXPECT_EQ("START", seen.states.front());
        const std::vector<std::string> errors = world.errorsOf(51);
        if (c.committed) {
            EXPECT_TRUE(readAll(path) == uploadPattern(300000)) << "size " << readAll(path).size();
            EXPECT_EQ(0, world.rollbacks.load());
            EXPECT_EQ(std::vector<std::string>{}, errors);
            // ADD_OR_UPDATE drops the history once the content is in.
            EXPECT_EQ(1u, revisions.getRevisionList(path).size());
            if (c.size >= 0) {
                EXPECT_EQ(states({"START", "END"}), seen.states);
            }
        } else {
            EXPECT_EQ(old, readAll(path));
            EXPECT_EQ(states({"START"}), seen.states);
            EXPECT_EQ(1, world.rollbacks.load());
            if (c.errors.empty())
                EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), "ERROR_TYPE_FILE_IO_ERROR"));
            else
                EXPECT_EQ(c.errors, errors);
            EXPECT_EQ(2u, revisions.getRevisionList(path).size());
        }
        // Nothing left beside the file.
        EXPECT_EQ(std::vector<std::string>{"up.bin"}, entriesOf(world.root));
        const std::string log = childLog.text();
        const std::string script = c.script;
        if (script.find("\"tcp\"") != std::string::npos || (script.find("cut_after") != std::string::npos &&
                                                              script.find("reset") == std::string::npos &&
                                                              c.size < 0)) {
            EXPECT_NE(std::string::npos, log.find("ended by a TCP close without TLS close_notify"));
        }
        if (script.find("close_notify") != std::string::npos) {
            EXPECT_NE(std::string::npos, log.find("ended by the peer's TLS close_notify"));
        }
    });
}

// An upload onto a full volume: the write to the resource stream falls
// short, the upload fails with the write's error recorded twice, the
// revision is rolled back and the old file stays as it was, nothing beside
// it.
TEST_F(DataSpoolerTest, AnUploadOntoAFullVolumeFailsAndKeepsTheOldFile) {
    plainAndEncrypted([](int32_t security) {
        // A mount namespace of the child's own, before any thread starts.
        ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
        SpoolerWorld world(security, std::string(R"({"default": {"mode": "upload", )") +
                                         (security ? R"("encrypted": true, )" : "") + R"("content_size": 300000}})");
        const std::string options = "size=64k,mode=0755,uid=" + std::to_string(world.alice.getUid()) +
                                    ",gid=" + std::to_string(world.alice.getGid());
        ASSERT_EQ(0, ::mount("tmpfs", world.root.c_str(), "tmpfs", 0, options.c_str())) << std::strerror(errno);
        const std::string old = "the old content";
        std::string path;
        RevisionManager& revisions = fileWithHistory(world, old, path);
        ASSERT_EQ(2u, revisions.getRevisionList(path).size());

        const Seen seen = world.transfer(world.request(52, "/up.bin", 300000, 0, -1, {}, false, 1), false, 1);
        EXPECT_EQ(states({"START"}), seen.states);
        EXPECT_EQ(old, readAll(path));
        EXPECT_EQ(1, world.rollbacks.load());
        EXPECT_EQ(2u, revisions.getRevisionList(path).size());
        // A decrypted block is written as it was read: its short write
        // names the reading.
        const std::string text = security ? "File I/O error reading file" : "File I/O error writing file";
        std::vector<std::string> recorded;
        for (const auto& e : DataSpoolerErrorMap::getInstance()->getErrors(kDevice, 52))
            recorded.push_back(e.getErrorType().getName() + ": " + e.getDescription());
        EXPECT_EQ((std::vector<std::string>{"ERROR_TYPE_FILE_IO_ERROR: " + text, "ERROR_TYPE_FILE_IO_ERROR: " + text}),
                  recorded);
        EXPECT_EQ(std::vector<std::string>{"up.bin"}, entriesOf(world.root));
    });
}


TEST_F(DataSpoolerTest, AFolderZipIsUnzippedByTheServiceAndLeavesNothingBehind) {
    plainAndEncrypted([](int32_t security) {
        SpoolerWorld world(security);
        privateTemporaryFolder(world);
        world.put("Docs/a.txt", "alpha");
        world.put("Docs/Sub/b.txt", uploadPattern(200000));
        File(world.root + "/Docs/Empty").createDirectories(true);
        world.chownToAlice(world.root + "/Docs/Empty");
        world.put("c.txt", "gamma");
        const Seen seen = world.transfer(world.request(61, "", 0, 0, -1, {"/Docs", "/c.txt"}), true, 1);
        EXPECT_EQ("START", seen.states.empty() ? "" : seen.states.front());
        EXPECT_EQ("END", seen.states.empty() ? "" : seen.states.back());
        EXPECT_EQ("application/zip", seen.mime);
        EXPECT_EQ("", seen.decryptError);
        std::vector<std::string> entries = seen.zip;
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ((std::vector<std::string>{"Docs/Sub/b.txt 200000", "Docs/a.txt 5", "c.txt 5"}), entries);
        EXPECT_EQ(std::vector<std::string>{}, world.errorsOf(61));
        EXPECT_TRUE(emptied(world.dir.file("tmp")));
        EXPECT_EQ(DATA_STATE_COMPLETE, world.stateOf(61));
    });
}

TEST_F(DataSpoolerTest, AZipReadsAsTheAccount) {
    runForked([] {
        SpoolerWorld world(0);
        privateTemporaryFolder(world);
        world.put("Docs/a.txt", "alpha");
        const std::string secret = world.put("Docs/secret.txt", "root only");
        ASSERT_EQ(0, ::chown(secret.c_str(), 0, 0));
        ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
        const Seen seen = world.transfer(world.request(62, "", 0, 0, -1, {"/Docs"}), true, 1);
        // The listing as the account leaves the unreadable file out, or the
        // archive fails: never is its content packed.
        for (const std::string& entry : seen.zip) EXPECT_EQ(std::string::npos, entry.find("secret")) << entry;
        EXPECT_EQ(std::string::npos, seen.content.find("root only"));
        EXPECT_TRUE(emptied(world.dir.file("tmp")));
    });
}

// Whether the account itself may: access(2) in a child process that is the
// account, its groups included.
bool accountMay(const User& account, const std::string& path, int mode) {
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.getName().c_str(), account.getGid(), groups.data(), &count) < 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(static_cast<size_t>(count), groups.data()) != 0 || ::setgid(account.getGid()) != 0 ||
            ::setuid(account.getUid()) != 0)
            ::_exit(2);
        ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FileState {
    std::string content;
    uid_t owner = 0;
    off_t size = -1;
    bool operator==(const FileState& other) const {
        return content == other.content && owner == other.owner && size == other.size;
    }
};

FileState stateOfFile(const std::string& path) {
    FileState state;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return state;
    state.content = readAll(path);
    state.owner = status.st_uid;
    state.size = status.st_size;
    return state;
}

// Every transfer touches only what the account itself may: a root-only file
// in her folder, a readable file in a root-owned folder and her own file,
// downloaded plain, as "HEAD" or "head" and as a kept revision, uploaded in
// each mode (the revision modes with the fresh id they carry) and as a
// resumed range, and zipped.
TEST_F(DataSpoolerTest, TransfersDoWhatTheAccountMayAndNothingMore) {
    runForked([] {
        SpoolerWorld world(0);
        privateTemporaryFolder(world);
        const std::string store = world.dir.file("store");
        File(store).createDirectories(true);
        ::chmod(store.c_str(), 0700);
        RevisionManager::getInstance()->setRevisionDirectory(store);
        const std::string rootOnly = world.put("roots.txt", "root only");
        const std::string theirs = world.put("closed/theirs.txt", "root's own");
        const std::string hers = world.put("hers.txt", "her own text");
        for (const std::string& path : {rootOnly, theirs, world.root + "/closed"}) ASSERT_EQ(0, ::chown(path.c_str(), 0, 0));
        ::chmod(rootOnly.c_str(), 0600);
        ::chmod(theirs.c_str(), 0644);
        ::chmod((world.root + "/closed").c_str(), 0755);
        ::chmod(hers.c_str(), 0600);

        const SessionParams params("127.0.0.1", 4000, "127.0.0.1", world.service->dataPort(), DeviceID(kDevice),
                                   "Spool device", 30000, 30000);
        const auto request = [&](int64_t id, const std::string& resource, int64_t size, int64_t start, int32_t mode,
                                 const std::string& rvid, const std::vector<std::string>& zipPaths) {
            const Command command =
                Command::fromJSON("{\"cmd\":\"GET_RESOURCE\",\"requestID\":" + std::to_string(id) + "}");
            DataRequest request;
            request.command = command;
            request.sessionParams = params;
            request.resource = resource;
            request.range = LightRange(start, -1);
            request.size = size;
            request.mode = mode;
            request.rvid = rvid;
            request.token = kToken;
            request.zipPaths = zipPaths;
            request.serverScanned = true;
            return request;
        };
        int number = 0;
        int64_t id = 100;
        for (const std::string& path : {rootOnly, theirs, hers}) {
            const std::string resource = path.substr(world.root.size());
            SCOPED_TRACE(resource);
            const FileState original = stateOfFile(path);
            std::string kept;
            RevisionManager::getInstance()->prepareRevision(nullptr, REVISION_MODE_REVISION, path, "u", kept);
            ASSERT_FALSE(kept.empty());
            const bool mayRead = accountMay(world.alice, path, R_OK);
            world.route(R"({"default": {"mode": "download"}})");
            for (const std::string& rvid : {std::string(), std::string("HEAD"), std::string("head"), kept}) {
                const Seen seen = world.transfer(request(++id, resource, original.size, 0, 0, rvid, {}), true, ++number);
                EXPECT_EQ(seen.hasContent && seen.content == original.content, mayRead) << "rvid " << rvid;
                if (!mayRead) {
                    EXPECT_EQ(std::string::npos, seen.content.find(original.content)) << "rvid " << rvid;
                }
            }
            const bool mayWrite = accountMay(world.alice, path, W_OK);
            world.route(R"({"default": {"mode": "upload", "content_size": 9}})");
            for (int32_t mode = REVISION_MODE_ADD; mode <= REVISION_MODE_REVISION_RANGE; ++mode) {
                for (const int64_t start : {int64_t(0), int64_t(4)}) {
                    const bool revision = mode == REVISION_MODE_REVISION || mode == REVISION_MODE_REVISION_RANGE;
                    const FileState before = stateOfFile(path);
                    world.transfer(request(++id, resource, 9, start, mode, revision ? "fresh-rvid" : "", {}), false,
                                   ++number);
                    const FileState after = stateOfFile(path);
                    EXPECT_EQ(after.owner, before.owner) << "mode " << mode << ", start " << start;
                    if (!mayWrite) {
                        EXPECT_TRUE(after == before) << "mode " << mode << ", start " << start;
                    }
                }
            }
        }
        // The zip holds what she may read, and nothing of the root-only file.
        world.route(R"({"default": {"mode": "download"}})");
        const Seen zipped = world.transfer(request(++id, "", 0, 0, 0, "", {"/roots.txt", "/closed", "/hers.txt"}), true,
                                           ++number);
        for (const std::string& entry : zipped.zip) EXPECT_EQ(std::string::npos, entry.find("roots")) << entry;
        EXPECT_EQ(std::string::npos, zipped.content.find("root only"));
        EXPECT_EQ("root only", readAll(rootOnly));
        EXPECT_EQ("root's own", readAll(theirs));
        RevisionManager::getInstance()->setRevisionDirectory("");
    }, 300);
}

TEST_F(DataSpoolerTest, ThreeZipsAtOnceTheWaitingOnesKeptAliveByNoops) {
    runForked([] {
        // Outlives the pool's spoolers.
        CompressSpooledData gate(50);
        const InstalledInstance<CompressSpooledData>::Scope installed(gate);
        SpoolerWorld world(0);
        privateTemporaryFolder(world);
        // Enough content that each compression takes a while.
        for (int i = 0; i < 3; ++i) world.put("Z" + std::to_string(i) + "/big.bin", uploadPattern(6000000));
        for (int i = 0; i < 3; ++i)
            EXPECT_NO_THROW(world.pool->request(nullptr, world.request(70 + i, "", 0, 0, -1, {"/Z" + std::to_string(i)}), true));
        int noops = 0;
        for (int n = 1; n <= 3; ++n) {
            const Seen seen = world.waitFor(n);
            noops += seen.noops;
            ASSERT_FALSE(seen.states.empty());
            EXPECT_EQ("END", seen.states.back());
            // Keep-alives only before the content.
            for (size_t k = 0; k + 1 < seen.states.size(); ++k) {
                if (seen.states[k] != "NOOP") {
                    EXPECT_EQ("START", seen.states[k]);
                }
            }
            ASSERT_EQ(1u, seen.zip.size());
            EXPECT_EQ("big.bin 6000000", seen.zip[0].substr(seen.zip[0].find('/') + 1));
        }
        EXPECT_GT(noops, 0);
        EXPECT_TRUE(emptied(world.dir.file("tmp")));
    });
}

TEST_F(DataSpoolerTest, ViewOnlyWithoutAConverterFailsWithItsFrame) {
    plainAndEncrypted([](int32_t security) {
        SpoolerWorld world(security);
        world.put("report.docx", "hello");
        DataHandler::getSettings()->setViewOnlyLocation(world.dir.file("absent"));
        const Seen seen = world.transfer(world.request(81, "/report.docx", 5, 0, -1, {}, true), true, 1);
        EXPECT_EQ(states({"ERROR"}), seen.states);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_VIEW_ONLY"}, seen.errors);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_VIEW_ONLY"}, world.errorsOf(81));
        EXPECT_FALSE(seen.hasContent);
    });
}

TEST_F(DataSpoolerTest, ViewOnlyDeliversThePdfAfterNoopKeepAlives) {
    runForked([] {
        ViewOnly::Timing timing;
        timing.keepAliveMillis = 100;
        // Outlives the pool's spoolers.
        ViewOnly viewOnly(timing);
        const InstalledInstance<ViewOnly>::Scope installed(viewOnly);
        SpoolerWorld world(0);
        privateTemporaryFolder(world);
        useTestConverter(world, "SLEEP=1\n");
        world.put("report.docx", "hello");
        const Seen seen = world.transfer(world.request(82, "/report.docx", 5, 0, -1, {}, true), true, 1);
        ASSERT_GE(seen.states.size(), 2u);
        EXPECT_GT(seen.noops, 0);
        EXPECT_EQ("START", seen.states[seen.states.size() - 2]);
        EXPECT_EQ("END", seen.states.back());
        EXPECT_TRUE(seen.errors.empty());
        EXPECT_EQ("application/pdf", seen.mime);
        EXPECT_EQ("%PDF-1.4\nhello", seen.content);
        EXPECT_TRUE(emptied(world.dir.file("tmp")));
    });
}

TEST_F(DataSpoolerTest, AFailedConversionSendsItsFrameNotTheOriginal) {
    runForked([] {
        SpoolerWorld world(0);
        privateTemporaryFolder(world);
        useTestConverter(world, "CODE=3\n");
        world.put("report.docx", "hello");
        const Seen seen = world.transfer(world.request(83, "/report.docx", 5, 0, -1, {}, true), true, 1);
        EXPECT_EQ(states({"ERROR"}), seen.states);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_VIEW_ONLY_CONVERSION"}, seen.errors);
        EXPECT_FALSE(seen.hasContent);
        EXPECT_TRUE(emptied(world.dir.file("tmp")));
    });
}


// The upload's end fails (its target became a folder meanwhile): no END, an
// error recorded, the revision rolled back, the folder untouched.
TEST_F(DataSpoolerTest, AFailedFinalisationEndsWithoutEnd) {
    runForked([] {
        SpoolerWorld world(0, R"({"default": {"mode": "upload", "content_size": 1000, "pause": 1}})");
        const std::string path = world.put("up.bin", "old");
        EXPECT_NO_THROW(world.pool->request(nullptr, world.request(91, "/up.bin", 1000, 0, -1, {}, false, 1), false));
        // The upload writes beside its target; the target is swapped meanwhile.
        ASSERT_TRUE(waitUntil([&] { return entriesOf(world.root).size() == 2; }, std::chrono::seconds(20)));
        ASSERT_EQ(0, ::unlink(path.c_str()));
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
        sd::writeText(path + "/inside", "x");
        const Seen seen = world.waitFor(1);
        EXPECT_EQ(states({"START"}), seen.states);
        EXPECT_EQ(std::vector<std::string>{"ERROR_TYPE_FILE_IO_ERROR"}, world.errorsOf(91));
        EXPECT_EQ(1, world.rollbacks.load());
        EXPECT_EQ("x", readAll(path + "/inside"));
        EXPECT_EQ(std::vector<std::string>{"up.bin"}, entriesOf(world.root));
    });
}

}  // namespace
