// GET_RESOURCE and ADD_RESOURCE in process, against real files and a socket
// pool whose data connections reach the service double's data host (TLS on
// loopback): the OK_DATA replies and the requests handed on, the refusals
// that make no data connection (reversed ranges, thumbnails that cannot be
// made, revisions of another file, illegal names, no registered account),
// and the revisions an upload keeps or, when refused, does not.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/InstalledInstance.h"
#include "common/Json.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/IDataListener.h"
#include "data/SocketPool.h"
#include "device/DeviceSettings.h"
#include "reports/ReportDefinition.h"
#include "reports/Reports.h"
#include "revision/RevisionManager.h"
#include "session/Session.h"
#include "session/commands/CmdAddResource.h"
#include "session/commands/CmdGetResource.h"
#include "session/commands/CommandParser.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/TransferRules.h"
#include "shared/resource/FileResourceHandler.h"
#include "tests/peer/ServiceDouble.h"

namespace tov_shared {
namespace {

namespace sd = service_double;
using session_test::Captured;
using testing_support::waitUntil;
using testing_support::writeText;

// The same id that ResourceDevice returns. World uses it for the session's parameters and for the
// registered account, so the three have to change together.
const char* const DEVICE = "DEV-SESSION";

// The requests the pool's sockets were started with, once connected.
struct Handed {
    // Guards the three lists: the pool's hooks append to them while the test's thread reads.
    std::mutex mtx;
    std::vector<DataRequest> requests;
    std::vector<DataRequest> rolledBack;
    std::vector<size_t> thumbnailSizes;  // of the requests that carried one
    size_t count() {
        std::lock_guard<std::mutex> lock(mtx);
        return requests.size();
    }
};

// Transfers that, once held, run until the gate opens (bounded), as
// downloads to a slow reader do.
struct Gate {
    // Guards open. The running count is atomic, and hold is set before any request, so neither
    // needs this lock.
    std::mutex mtx;
    std::condition_variable opened;
    bool hold = false;  // set before the requests: later transfers wait
    bool open = false;
    // Transfers now between the first and last line of HeldTransfer::start().
    std::atomic<int> running{0};
    // Wakes every waiting transfer. The gate stays open afterwards, so a later transfer passes
    // straight through until a test sets open back to false.
    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        open = true;
        opened.notify_all();
    }
    // The predicate covers a gate opened before the wait began as well as spurious wake-ups. After
    // 120 seconds the transfer goes on anyway, so a test that fails before release() doesn't leave
    // threads waiting for good.
    void pass() {
        std::unique_lock<std::mutex> lock(mtx);
        opened.wait_for(lock, std::chrono::seconds(120), [this] { return open; });
    }
};

// Blocks the thread that calls start() until the gate lets it pass, reporting start and completion
// to the listener but moving no data.
class HeldTransfer : public IDataTransfer {
public:
    HeldTransfer(std::shared_ptr<IDataListener> listener, std::shared_ptr<Gate> gate)
        : listener(std::move(listener)), gate(std::move(gate)) {}
    void start() override {
        ++gate->running;
        listener->requestStarted();
        gate->pass();
        listener->requestComplete();
        // Let go before running falls, so a test that sees running at 0 knows this transfer no
        // longer holds its listener.
        listener.reset();
        --gate->running;
    }
    // A held transfer ignores stop(); it ends through the gate or the gate's time limit.
    void stop() override {}

private:
    std::shared_ptr<IDataListener> listener;
    std::shared_ptr<Gate> gate;
};

// Real files, with a stand-in thumbnail generator for ".jpg" names: 2000
// bytes, or their base64 text when immediate.
class ThumbnailingResources : public FileResourceHandler {
public:
    using FileResourceHandler::FileResourceHandler;
    // Null means that no thumbnail can be made. The length test must come first: for a name
    // shorter than four characters, size() - 4 would wrap around and compare() would throw. The
    // match is case-sensitive, so "a.JPG" gets null too.
    std::unique_ptr<std::string> getThumbnail(const std::string& path, const GetResourceParams& params) override {
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".jpg") != 0) return nullptr;
        return std::make_unique<std::string>(params.isImmediate() ? "/9j/AAAA" : std::string(2000, 'j'));
    }
};

// A device over one folder whose sessions' data connections go to the
// double. Each test runs in a child of its own: it registers an account and
// points the revision store at a folder of its own.
class World {
public:
    // With registered false the account is left out and all the rest is set up as usual, which is
    // how the test without an account gets its refusals.
    explicit World(bool registered = true, int32_t accountSecurity = 1)
        : certificate(dir),
          peer(dir, certificate, "{}"),
          resources(content.path, FileResourceHandler::THUMBNAILS_NONE),
          device(&resources),
          settings(nullptr),
          pool(hooks(), &settings) {
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        settings.setProductionListener(&device);
        // Only the data port belongs to the service double. The commands run in process, so it is
        // just the pool's connections that go out.
        const SessionParams params("127.0.0.1", 4000, "127.0.0.1", peer.port("data"), DeviceID(DEVICE),
                                   "Session device", 30000, 30000);
        // The session is given plain pointers to settings and pool, so it is declared after both
        // and destroyed before them.
        session = std::make_shared<Session>(params, &settings, nullptr, &pool);
        if (registered)
            DataHandler::getSettings()->addAccount(
                std::make_shared<CfgShare>(DEVICE, "u", "", "", "", "", "", "", accountSecurity, ""));
        // The store is a folder of its own beside content, so kept revisions don't land among the
        // files the commands serve.
        RevisionManager::getInstance()->setRevisionDirectory(store.path);
    }
    // Shuts the pool down while the settings, the device and the double still exist. A test may
    // have shut it down already, so a second call has to be harmless.
    ~World() { pool.shutdown(); }

    // Wraps the parameters into a full command, for example {"requestID": 7, "cmd":
    // "GET_RESOURCE", "resourceParams": {...}}, and executes it on the session. Any handler type
    // other than CmdGetResource is sent as ADD_RESOURCE.
    template <typename Handler>
    std::unique_ptr<Captured<Handler>> run(const std::string& params) {
        const std::string json = std::string(R"({"requestID": 7, "cmd": ")") +
                                 (std::is_same<Handler, CmdGetResource>::value ? "GET_RESOURCE" : "ADD_RESOURCE") +
                                 "\", " + params + "}";
        auto handler = std::make_unique<Captured<Handler>>(session.get(), Command::fromJSON(json));
        handler->execute();
        // The answer must be there when execute() returns, and there must be exactly one, either a
        // reply or an error. The JSON is printed when this fails.
        EXPECT_EQ(handler->replies.size() + handler->errors.size(), 1u) << json;
        return handler;
    }
    // The text is pasted in as raw JSON, so the caller does the quoting and escaping.
    std::unique_ptr<Captured<CmdGetResource>> get(const std::string& resourceParams) {
        return run<CmdGetResource>(R"("resourceParams": )" + resourceParams);
    }
    std::unique_ptr<Captured<CmdAddResource>> add(const std::string& addParams) {
        return run<CmdAddResource>(R"("addResourceParams": )" + addParams);
    }

    // Data connections that sent their first line, and waiting for them.
    size_t dataConnections() const {
        size_t lines = 0;
        std::istringstream log(sd::readFinishedLines(dir.file("data.jsonl")));
        for (std::string line; std::getline(log, line);) {
            // A line that doesn't parse gives a null tree and is skipped, as is a record without a
            // "line" item, such as one for a connection that has sent nothing yet.
            const JsonTree tree = parseTree(line);
            if (tree && Json::getItem(tree.get(), "line")) ++lines;
        }
        return lines;
    }
    // The double's log and the hook's list are filled independently, so either may lag behind and
    // both are awaited. More than count also passes; tests that need an exact number check
    // dataConnections() afterwards.
    bool waitForTransfers(size_t count) {
        return waitUntil([&] { return dataConnections() >= count && handed->count() >= count; },
                         std::chrono::seconds(30));
    }
    // Returns a copy made under the lock, so it can be read while more requests arrive. The index
    // follows the order in which the hook ran, which needn't be the order of the commands; at()
    // throws if there are too few.
    DataRequest request(size_t index) {
        std::lock_guard<std::mutex> lock(handed->mtx);
        return handed->requests.at(index);
    }
    // The current file counts as one entry: the tests below find 1 for a file with nothing kept
    // and 2 after one kept upload.
    std::list<Revision> revisionsOf(const std::string& name) {
        return RevisionManager::getInstance()->getRevisionList(content / name);
    }

    // Comes first because certificate and peer are built in it; destruction in reverse order
    // removes it after them.
    sd::TempDir dir;
    sd::Certificate certificate;
    sd::ServiceDouble peer;
    testing_support::TempDir content;
    testing_support::TempDir store;
    ThumbnailingResources resources;
    session_test::ResourceDevice device;
    DeviceSettings settings;
    // Shared with the pool's hooks, which hold their own references.
    std::shared_ptr<Handed> handed = std::make_shared<Handed>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Must stay below handed and gate: hooks() copies both pointers while the pool is being
    // constructed, and members are initialized in the order they are declared.
    SocketPool pool;
    std::shared_ptr<Session> session;

private:
    // No spooler: the request is recorded, the thumbnail it carries freed,
    // and the socket gives up.
    SocketPool::Hooks hooks() {
        SocketPool::Hooks hooks;
        hooks.refreshSession = [](Session*) {};
        // The lambdas capture local copies of the pointers instead of this, so a hook that runs
        // late still finds the record and the gate alive.
        const std::shared_ptr<Handed> seen = handed;
        hooks.rollbackRevision = [seen](const DataRequest& request) {
            std::lock_guard<std::mutex> lock(seen->mtx);
            seen->rolledBack.push_back(request);
        };
        const std::shared_ptr<Gate> held = gate;
        hooks.startTransfer = [seen, held](const DataRequest& request, HTTPSocket*,
                                           std::shared_ptr<IDataListener> listener, DeviceSettings*,
                                           bool) -> std::shared_ptr<IDataTransfer> {
            const std::shared_ptr<const std::string> thumbnail = request.getThumbnailData();
            std::lock_guard<std::mutex> lock(seen->mtx);
            if (thumbnail) seen->thumbnailSizes.push_back(thumbnail->size());
            // Recorded before the hook returns, for held and unheld transfers alike, so count() is
            // the number of transfers that got as far as a start.
            seen->requests.push_back(request);
            // Only a held transfer takes the listener over; otherwise the hook's reference to it
            // goes when the hook returns.
            if (held->hold) return std::make_shared<HeldTransfer>(std::move(listener), held);
            return nullptr;
        };
        return hooks;
    }
};

std::string statusOf(const Response& reply) { return reply.getStatus().getName(); }

// Checks an answer given through sendError; one given through sendResponse lies in replies and
// fails here. The ASSERT leaves only this helper, so the calling test goes on after a mismatch.
template <typename Handler>
void expectError(const Captured<Handler>& handler, const std::string& text, const std::string& type) {
    ASSERT_EQ(handler.errors.size(), 1u) << text;
    EXPECT_EQ(statusOf(handler.errors[0]), "EXCEPTION");
    EXPECT_EQ(handler.errors[0].getError(), text);
    EXPECT_EQ(handler.errors[0].getErrorType().getName(), type) << text;
}

TEST(TransferCommands, GetResourceAnswersOkDataAndItsDataConnectionArrives) {
    testing_support::runForked([] {
        World world;
        writeText(world.content / "a.txt", "hello");
        // Bytes 1 to 3 of the five in "hello". The request below carries this range unchanged next
        // to the size of the whole file, 5.
        const auto handler = world.get(R"({"path": "/a.txt", "encToken": "tok", "range": {"start": 1, "end": 3}})");
        ASSERT_EQ(handler->replies.size(), 1u);
        const Response& reply = handler->replies[0];
        EXPECT_EQ(statusOf(reply), "OK_DATA");
        EXPECT_EQ(reply.getResourceInfo().getName(), "a.txt");
        EXPECT_EQ(reply.getResourceInfo().getSecurity(), 1);
        EXPECT_NE(reply.toJSON().find("\"getResourceResult\""), std::string::npos) << reply.toJSON();

        // The OK_DATA reply doesn't wait for the connection, so the request may be looked at only
        // after this.
        ASSERT_TRUE(world.waitForTransfers(1));
        const DataRequest request = world.request(0);
        EXPECT_EQ(request.getResource(), "/a.txt");
        EXPECT_EQ(request.getRange().getStart(), 1);
        EXPECT_EQ(request.getRange().getEnd(), 3);
        EXPECT_EQ(request.getSize(), 5);
        EXPECT_EQ(request.getMode(), 0);
        EXPECT_EQ(request.getToken(), "tok");
        EXPECT_EQ(request.getSecurity(), 1);
        EXPECT_EQ(request.getThumbnailData(), nullptr);
        // The 7 is the request id that World::run() puts into each command.
        EXPECT_EQ(request.getCommand().getRequestID(), 7);
        EXPECT_EQ(request.getSessionParams().getDataPort(), world.peer.port("data"));

        // A missing file answers its description's error and hands nothing on.
        const auto missing = world.get(R"({"path": "/gone.txt"})");
        // This error comes as an ordinary response, so it is found in replies, not in errors as
        // with the other refusals.
        ASSERT_EQ(missing->replies.size(), 1u);
        EXPECT_EQ(statusOf(missing->replies[0]), "EXCEPTION");
        EXPECT_EQ(missing->replies[0].getErrorType().getName(), "ERROR_TYPE_FILE_NOT_FOUND");
        // Still the one connection of the first download.
        EXPECT_EQ(world.dataConnections(), 1u);
    });
}

// For "VmRSS:   5120 kB", substr(6) drops the label and stol skips the blanks and stops before the
// unit, giving 5120. Returns -1 when there is no such line.
long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One session asks for 100 downloads while the first ones still run: 64
// run, the others are answered busy and make no data connection; once the
// transfers end, the threads are gone and a second round takes no more
// memory than the first.
TEST(TransferCommands, OneSessionRunsAtMostSixtyFourTransfers) {
    testing_support::runForked([] {
        World world;
        writeText(world.content / "a.txt", "hello");
        // Set before the first request, since the hook reads it without the gate's lock.
        world.gate->hold = true;
        // Counted once World is up, so its own threads belong to the baseline and only the
        // transfers' threads have to disappear.
        const size_t threads = testing_support::threadCount();
        long afterFirst = 0;
        for (int round = 0; round < 2; ++round) {
            {
                // The release at the end of the first round leaves the gate open. Without closing
                // it here, the second round's transfers would end at once and the limit might not
                // be reached.
                std::lock_guard<std::mutex> lock(world.gate->mtx);
                world.gate->open = false;
            }
            int running = 0;
            int busy = 0;
            // The calls come one after another while no transfer can finish, so the places fill up
            // and stay full: 64 accepted and 100 - 64 = 36 busy.
            for (int i = 0; i < 100; ++i) {
                const auto handler = world.get(R"({"path": "/a.txt", "encToken": "tok"})");
                ASSERT_EQ(handler->replies.size(), 1u);
                const Response& reply = handler->replies[0];
                if (statusOf(reply) == "OK_DATA") {
                    ++running;
                    continue;
                }
                EXPECT_EQ(statusOf(reply), "SERVER_BUSY");
                EXPECT_EQ(reply.getError(), "Server is busy");
                EXPECT_EQ(reply.getErrorType().getName(), ERROR_TYPE_SERVER_BUSY.getName());
                ++busy;
            }
            EXPECT_EQ(running, 64) << "round " << round;
            EXPECT_EQ(busy, 36) << "round " << round;
            // An accepted request may not have connected yet. The gate opens only after all 64
            // transfers have reached it, which shows that they really run side by side.
            EXPECT_TRUE(waitUntil([&] { return world.gate->running == 64; }, std::chrono::seconds(60)));
            EXPECT_EQ(world.pool.size(), 64u);
            world.gate->release();
            // Both have to reach zero: the pool must have given up its entries and the transfers
            // must have left start().
            EXPECT_TRUE(waitUntil([&] { return world.pool.size() == 0 && world.gate->running == 0; },
                                  std::chrono::seconds(60)));
            EXPECT_TRUE(testing_support::threadsBackTo(threads, std::chrono::seconds(30))) << "round " << round;
            // Sampled after the first round's threads are gone. That round pays for what is
            // allocated once and kept, so the second is measured against a warmed-up process.
            if (round == 0) afterFirst = residentKb();
        }
        // A sanitizer keeps freed memory aside (quarantine, shadow); the
        // leak checker of the sanitizer pass judges leaks there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LE(residentKb(), afterFirst + 4096);
#else
        (void)afterFirst;
#endif
        // Two rounds of 64 make 128; the 72 busy answers never reached the hook.
        EXPECT_EQ(world.handed->count(), 128u);
    });
}

// A path of the report whitelist is described by its definition, which the
// request carries for the spooler to generate.
TEST(TransferCommands, AReportIsDescribedByItsDefinitionAndHandedOn) {
    testing_support::runForked([] {
        World world;
        const std::string whitelist = world.store / "dbgen.json";
        // The file behind the entry, usage.csv in the store folder, is never written. An OK_DATA
        // answer therefore has to come from the definition and not from a file on disk.
        writeText(whitelist, R"({"Whitelist": [{"vessolin.resource-script": "true", "vessolin.smb-path": ")" +
                                 world.store / "usage.csv" +
                                 R"(", "virtual": {"path": "/Reports", "name": "usage.csv"}}]})");
        Reports reports;
        // Declared after reports, so it is undone before the object it installed is destroyed.
        const InstalledInstance<Reports>::Scope installed(reports);
        reports.loadWhitelist(whitelist);
        const auto handler = world.get(R"({"path": "/Reports/usage.csv"})");
        ASSERT_EQ(handler->replies.size(), 1u);
        EXPECT_EQ(statusOf(handler->replies[0]), "OK_DATA");
        EXPECT_EQ(handler->replies[0].getResourceInfo().getName(), "usage.csv");
        ASSERT_TRUE(world.waitForTransfers(1));
        ASSERT_NE(world.request(0).getReport(), nullptr);
        // The virtual path and name of the whitelist entry joined: "/Reports" and "usage.csv".
        EXPECT_EQ(world.request(0).getReport()->getVirtualPath(), "/Reports/usage.csv");
    });
}

// Reversed ranges are refused by both commands; the whole content, an open
// end and a last-bytes range pass.
TEST(TransferCommands, ReversedRangesAreRefusedAndTheOthersPass) {
    testing_support::runForked([] {
        World world;
        writeText(world.content / "a.txt", "0123456789");
        // An end of -1 means open, so {0, -1} and {4, -1} pass although the end is the smaller
        // number. {1, 0} is the tightest reversed pair, one step below an allowed range.
        const struct {
            const char* range;
            bool refused;
        } cases[] = {{R"({"start": 0, "end": -1})", false}, {R"({"start": 4, "end": -1})", false},
                     {R"({"start": -1, "end": 3})", false}, {R"({"start": 2, "end": 5})", false},
                     {R"({"start": 5, "end": 2})", true},   {R"({"start": 1, "end": 0})", true}};
        size_t accepted = 0;
        for (const auto& c : cases) {
            const auto download = world.get(std::string(R"({"path": "/a.txt", "range": )") + c.range + "}");
            const auto upload = world.add(std::string(R"({"pathParent": "/", "mode": "ADD_OR_UPDATE", )") +
                                          R"("info": {"name": "up.txt", "size": 10}, "range": )" + c.range + "}");
            if (c.refused) {
                // The expected text is built from the case's own JSON: {"start": 5, "end": 2}
                // gives "Request range error: start=5, end=2".
                expectError(*download, "Request range error: start=" + std::to_string(Json::getInt(
                                           parseTree(c.range).get(), "start", 0)) +
                                           ", end=" + std::to_string(Json::getInt(parseTree(c.range).get(), "end", 0)),
                            "ERROR_TYPE_RANGE_ERROR");
                ASSERT_EQ(upload->errors.size(), 1u) << c.range;
                EXPECT_EQ(upload->errors[0].getErrorType().getName(), "ERROR_TYPE_RANGE_ERROR");
                continue;
            }
            ASSERT_EQ(download->replies.size(), 1u) << c.range;
            EXPECT_EQ(statusOf(download->replies[0]), "OK_DATA") << c.range;
            ASSERT_EQ(upload->replies.size(), 1u) << c.range;
            EXPECT_EQ(statusOf(upload->replies[0]), "OK_DATA") << c.range;
            // One download and one upload per passing case, so the four passing ones add up to 8
            // transfers.
            accepted += 2;
        }
        ASSERT_TRUE(world.waitForTransfers(accepted));
        // The wait above accepts 8 or more; this asks for exactly 8, so a connection made for a
        // refused range would show.
        EXPECT_EQ(world.dataConnections(), accepted);
    });
}

// Without a generator no thumbnail can be made: immediate or not, the
// thumbnail error, and no data connection.
TEST(TransferCommands, ThumbnailsThatCannotBeMadeAnswerTheThumbnailError) {
    testing_support::runForked([] {
        World world;
        writeText(world.content / "notes.txt", "not an image");
        // The generator returns null for a ".txt" name, on the immediate path and on the spooled
        // one.
        for (const char* immediate : {"true", "false"}) {
            const auto handler = world.get(std::string(R"({"path": "/notes.txt", "asThumbnail": true, "immediate": )") +
                                           immediate + "}");
            expectError(*handler, "Unable to create thumbnail-invalid data", "ERROR_TYPE_THUMBNAIL_ERROR");
        }
        // The generator would accept this name. The different text shows that the missing file is
        // noticed before a thumbnail is asked for.
        const auto missing = world.get(R"({"path": "/gone.jpg", "asThumbnail": true})");
        expectError(*missing, "Unable to access thumbnail file information", "ERROR_TYPE_THUMBNAIL_ERROR");
        // The next transfer is the first data connection.
        const auto file = world.get(R"({"path": "/notes.txt"})");
        ASSERT_TRUE(world.waitForTransfers(1));
        EXPECT_EQ(world.dataConnections(), 1u);
    });
}

// A thumbnail travels whole: on a data connection with its own size, or,
// immediate, inside the reply with the file's size and no connection.
TEST(TransferCommands, ThumbnailsTravelWholeOrInTheReply) {
    testing_support::runForked([] {
        World world;
        // 12345 bytes against the generator's 2000, so each size checked below tells whether it
        // describes the file or the thumbnail.
        writeText(world.content / "photo.jpg", std::string(12345, 'p'));
        const auto immediate = world.get(R"({"path": "/photo.jpg", "asThumbnail": true, "immediate": true})");
        ASSERT_EQ(immediate->replies.size(), 1u);
        const Response& answer = immediate->replies[0];
        EXPECT_EQ(statusOf(answer), "OK");
        // An ASSERT because the next line dereferences the data.
        ASSERT_TRUE(answer.getImmediateData());
        EXPECT_EQ(*answer.getImmediateData(), "/9j/AAAA");
        EXPECT_EQ(answer.getResourceInfo().getSize(), 12345);
        EXPECT_EQ(answer.getResourceInfo().getContentType(), "image/jpeg");
        EXPECT_NE(answer.toJSON().find(R"("getResourceImmediateResult":"/9j/AAAA")"), std::string::npos);

        // The range is there to be ignored: the request below has to carry 0 to -1, the whole
        // thumbnail, instead of bytes 5 to 9.
        const auto spooled =
            world.get(R"({"path": "/photo.jpg", "asThumbnail": true, "range": {"start": 5, "end": 9}})");
        ASSERT_EQ(spooled->replies.size(), 1u);
        EXPECT_EQ(statusOf(spooled->replies[0]), "OK_DATA");
        EXPECT_EQ(spooled->replies[0].getResourceInfo().getSize(), 2000);
        ASSERT_TRUE(world.waitForTransfers(1));
        const DataRequest request = world.request(0);
        EXPECT_EQ(request.getSize(), 2000);
        EXPECT_EQ(request.getRange().getStart(), 0);
        EXPECT_EQ(request.getRange().getEnd(), -1);
        // Taken only after world.request(0), which locks the same non-recursive mutex; moved above
        // that call, this would deadlock. dataConnections() doesn't use it and may run under the
        // lock.
        std::lock_guard<std::mutex> lock(world.handed->mtx);
        EXPECT_EQ(world.handed->thumbnailSizes, std::vector<size_t>{2000});
        EXPECT_EQ(world.dataConnections(), 1u);
    });
}

// The handler's own reply path (no capture in between): an immediate
// thumbnail is let go after its reply was written, a spooled one is not the
// handler's to release.
TEST(TransferCommands, AnImmediateThumbnailIsReleasedAfterItsReply) {
    testing_support::runForked([] {
        testing_support::LogCapture& log = testing_support::LogCapture::instance();
        World world;
        writeText(world.content / "photo.jpg", std::string(100, 'p'));
        const char* const released = "getResource() releasing thumbnail (immediate) data";
        // How many release lines each case must log: one for the immediate thumbnail, none for the
        // spooled one.
        const struct {
            const char* immediate;
            size_t lines;
        } cases[] = {{"true", 1}, {"false", 0}};
        for (const auto& c : cases) {
            // Marked anew in each round so that the counts below cover just this command's lines.
            log.mark();
            // The plain handler, not Captured, so the reply takes its real way out. The session
            // has no open socket here, and the line about the ignored send stands in the log for
            // the reply.
            CmdGetResource handler(world.session.get(),
                                   Command::fromJSON(std::string(R"({"requestID": 7, "cmd": "GET_RESOURCE", )"
                                                                 R"("resourceParams": {"path": "/photo.jpg", )"
                                                                 R"("asThumbnail": true, "immediate": )") +
                                                     c.immediate + "}}"));
            handler.execute();
            const std::string text = log.text();
            EXPECT_EQ(testing_support::countOf(text, "Attempt to send on closed socket ignored"), 1u) << text;
            EXPECT_EQ(testing_support::countOf(text, released), c.lines) << c.immediate << text;
            if (c.lines) {
                // The reply carries the thumbnail's data, so its line has to come before the
                // release.
                EXPECT_LT(text.find("Attempt to send on closed socket"), text.find(released));
            }
        }
        // Only the spooled case makes a data connection; the immediate one travels in its reply.
        ASSERT_TRUE(world.waitForTransfers(1));
    });
}

// "" and "HEAD" in any case are the current file; a kept revision gives its
// own size; a revision of another file is not found.
TEST(TransferCommands, RevisionsAreServedOnlyFromThePathsOwnHistory) {
    testing_support::runForked([] {
        World world;
        writeText(world.content / "a.txt", "old");
        writeText(world.content / "b.txt", "b");
        std::string keptA;
        std::string keptB;
        RevisionManager* store = RevisionManager::getInstance();
        // Keeps the three bytes of "old" and returns the revision's id in keptA. This has to
        // happen before the file is overwritten below.
        store->prepareRevision(nullptr, REVISION_MODE_REVISION, world.content / "a.txt", "u", keptA);
        store->prepareRevision(nullptr, REVISION_MODE_REVISION, world.content / "b.txt", "u", keptB);
        writeText(world.content / "a.txt", "newer content");

        // The size tells which content was chosen: "newer content" has 13 bytes, the kept "old"
        // has 3.
        const struct {
            std::string rvid;
            int64_t size;
        } served[] = {{"", 13}, {"HEAD", 13}, {"head", 13}, {keptA, 3}};
        for (const auto& c : served) {
            const auto handler = world.get(R"({"path": "/a.txt", "rvid": ")" + c.rvid + "\"}");
            ASSERT_EQ(handler->replies.size(), 1u) << c.rvid;
            EXPECT_EQ(statusOf(handler->replies[0]), "OK_DATA");
            EXPECT_EQ(handler->replies[0].getResourceInfo().getSize(), c.size) << c.rvid;
        }
        // A valid id, but from the history of b.txt, asked for under the path of a.txt.
        const auto other = world.get(R"({"path": "/a.txt", "rvid": ")" + keptB + "\"}");
        ASSERT_EQ(other->errors.size(), 1u);
        EXPECT_EQ(other->errors[0].getErrorType().getName(), "ERROR_TYPE_REVISION_NOT_FOUND");
        // Four commands were served; the refused one must not add a fifth connection.
        ASSERT_TRUE(world.waitForTransfers(4));
        EXPECT_EQ(world.dataConnections(), 4u);
        int kept = 0;
        // The transfers may start in any order, so the one for the kept revision is found by its
        // id instead of its index.
        for (size_t i = 0; i < 4; ++i)
            if (world.request(i).getRvid() == keptA) {
                ++kept;
                EXPECT_EQ(world.request(i).getSize(), 3);
            }
        // Exactly one: the three requests for the current file must not carry the kept revision's
        // id.
        EXPECT_EQ(kept, 1);
    });
}

// The upload's request: the doubled "/" of a parent ending in "/", the
// plain size of an encrypted upload, the mode and the revision it keeps.
TEST(TransferCommands, AddResourceKeepsTheRevisionAndHandsThePlainSizeOn) {
    testing_support::runForked([] {
        World world(true, 1);
        // Makes the handler ask for an encrypted upload, which the reply passes on as
        // isSendEncrypted().
        world.resources.setSecurity(TransferRules::kEncrypt);
        ::mkdir((world.content / "docs").c_str(), 0755);
        // The file has to exist beforehand, or there would be no content for the REVISION mode to
        // keep.
        writeText(world.content / "docs/a.jpg", "kept");
        const auto handler = world.add(
            R"({"pathParent": "/docs/", "mode": "REVISION", "uidCreator": "u7", "encToken": "et", "serverScanned": true, )"
            R"("info": {"name": "a.jpg", "size": 131097, "dateLastModified": 1700000000000}})");
        ASSERT_EQ(handler->replies.size(), 1u);
        const Response& reply = handler->replies[0];
        EXPECT_EQ(statusOf(reply), "OK_DATA");
        EXPECT_NE(reply.toJSON().find("\"addResourceResult\""), std::string::npos);
        const LightResourceInfo info = reply.getResourceInfo();
        // The reply repeats the size the client announced, while the request below carries the
        // plain size: 131097 - 48 = 131049.
        EXPECT_EQ(info.getSize(), 131097);
        EXPECT_EQ(info.getContentType(), "image/jpeg");
        EXPECT_TRUE(info.isSendEncrypted());

        ASSERT_TRUE(world.waitForTransfers(1));
        const DataRequest request = world.request(0);
        EXPECT_EQ(request.getResource(), "/docs//a.jpg");
        EXPECT_EQ(request.getSize(), 131097 - 48);
        EXPECT_EQ(request.getMode(), REVISION_MODE_REVISION);
        EXPECT_EQ(request.getUidCreator(), "u7");
        EXPECT_EQ(request.getToken(), "et");
        EXPECT_TRUE(request.isServerScanned());
        ASSERT_FALSE(request.getRvid().empty());
        const std::list<Revision> revisions = world.revisionsOf("docs/a.jpg");
        // The current file and the one revision just kept. The new one is at the back, and its
        // name is the id handed on with the request.
        ASSERT_EQ(revisions.size(), 2u);
        EXPECT_EQ(revisions.back().getName(), request.getRvid());

        // A name without a known type has no content type.
        const auto plain = world.add(R"({"pathParent": "/docs", "mode": "ADD", "info": {"name": "README", "size": 1}})");
        ASSERT_EQ(plain->replies.size(), 1u);
        EXPECT_EQ(plain->replies[0].getResourceInfo().getContentType(), "");
    });
}

// Refused uploads keep no revision of the file they would have replaced.
TEST(TransferCommands, RefusedUploadsLeaveNoRevision) {
    testing_support::runForked([] {
        World world;
        writeText(world.content / "a.txt", "kept");
        // Left open inside the name's quotes: each use appends the name and then the rest of the
        // JSON, so "." gives "info": {"name": ".", "size": 1}.
        const std::string upload = R"({"pathParent": "/", "mode": "REVISION", "info": {"name": ")";
        // The empty name leaves the message ending in a blank after the colon. "x/a.txt" is
        // refused for its separator, although its last part alone would be a legal name.
        const struct {
            std::string name;
            std::string error;
        } illegal[] = {{"", "Illegal resource name: "},
                       {".", "Illegal resource name: ."},
                       {"..", "Illegal resource name: .."},
                       {"x/a.txt", "Illegal resource name: x/a.txt"}};
        for (const auto& c : illegal) {
            const auto handler = world.add(upload + c.name + R"(", "size": 1}})");
            expectError(*handler, c.error, "ERROR_TYPE_ILLEGAL_NAME");
        }
        EXPECT_EQ(world.revisionsOf("a.txt").size(), 1u);

        // A closing pool refuses the request: the revision goes back.
        world.pool.shutdown();
        // A legal name this time, so the command gets past the name check and fails only when the
        // pool turns the request away.
        const auto refused = world.add(upload + R"(a.txt", "size": 1}})");
        // A failure outside the family keeps its text inside the agent.
        expectError(*refused, "std::exception", "NOT_SET");
        // One entry, the current file. A revision left behind by the refused upload would make it
        // two, as in the successful upload above.
        EXPECT_EQ(world.revisionsOf("a.txt").size(), 1u);
        EXPECT_EQ(testing_support::readText(world.content / "a.txt"), "kept");
        EXPECT_EQ(world.dataConnections(), 0u);
    });
}

TEST(TransferCommands, WithoutARegisteredAccountNothingIsHandedOnOrKept) {
    testing_support::runForked([] {
        // Everything but the account is in place, so the refusals below come from its absence
        // alone.
        World world(false);
        writeText(world.content / "a.txt", "kept");
        const auto download = world.get(R"({"path": "/a.txt"})");
        expectError(*download, "std::exception", "NOT_SET");
        const auto upload =
            world.add(R"({"pathParent": "/", "mode": "REVISION", "info": {"name": "a.txt", "size": 1}})");
        expectError(*upload, "std::exception", "NOT_SET");
        // The upload asked for REVISION on an existing file, so a revision kept before the refusal
        // would show as a second entry.
        EXPECT_EQ(world.revisionsOf("a.txt").size(), 1u);
        EXPECT_EQ(world.dataConnections(), 0u);
    });
}

TEST(TransferCommands, TheDispatcherBuildsBothHandlers) {
    // Only the choice of handler is tested. There is no session and the command has no parameters,
    // so both constructors have to accept that, and nothing is executed.
    const auto built = [](const char* name) {
        return parseCommand(nullptr, Command::fromJSON(std::string(R"({"cmd": ")") + name + "\"}"));
    };
    // The cast gives null for any other handler type. The handler is a temporary that lives until
    // the end of this statement, so the pointer mustn't be kept.
    EXPECT_NE(dynamic_cast<CmdGetResource*>(built("GET_RESOURCE").get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdAddResource*>(built("ADD_RESOURCE").get()), nullptr);
}

}  // namespace
}  // namespace tov_shared
