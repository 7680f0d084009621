// The compression queue: one compression at a time across callers, waiting
// callers kept alive, a closed caller giving up its turn or its running
// compression, and the slot freed on every way out; the gate owns its pump,
// which works as the process and is joined at stop. Archives are checked
// with Python's zipfile. Each test builds and installs a gate of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/InstalledInstance.h"
#include "common/User.h"
#include "common/tests/ThreadCount.h"
#include "data/CompressSpooledData.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
namespace sd = service_double;

namespace {

class Client : public ICompressionClient {
public:
    void sendPrepend(const std::string& mime, bool prepend, bool fromFile) override {
        EXPECT_EQ("application/zip", mime);
        EXPECT_FALSE(prepend);
        EXPECT_FALSE(fromFile);
        if (CompressSpooledData::getInstance().active() > 1) ++overlaps;
        if (std::this_thread::get_id() != caller) {
            // setfsuid with an invalid id only tells the thread's own.
            if (::setfsuid(static_cast<uid_t>(-1)) != 0) ++pumpedAsAccount;
            ++pumped;
        }
        ++keepAlives;
    }
    bool isClosed() const override {
        // The first abort test inside a compression holds the slot a while.
        if (holdFirst.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return closed.load();
    }
    std::atomic<int> keepAlives{0};
    std::atomic<int> overlaps{0};
    std::thread::id caller;                 // the compressing thread
    std::atomic<int> pumped{0};             // keep-alives from another thread
    std::atomic<int> pumpedAsAccount{0};    // of those, asked for as an account
    std::atomic<bool> closed{false};
    mutable std::atomic<bool> holdFirst{false};
};

// Entry names and sizes of an archive, one "name size" line each, by zipfile.
std::string listArchive(const sd::TempDir& dir, const std::string& archive) {
    const std::string out = dir.file("list.txt");
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(''.join('%s %d\\n' % (i.filename, i.file_size) for i in z.infolist()), end='')\n";
    if (sd::run({"sh", "-c", "python3 -c \"$0\" '" + archive + "' > '" + out + "'", script}) != 0) return "unreadable";
    return sd::readText(out);
}

std::string writeFile(const sd::TempDir& dir, const std::string& name, size_t size) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return path;
}

int openArchive(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

class CompressSpooledDataTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(0, gate.active());
        EXPECT_EQ(0u, gate.listed());
    }
    sd::TempDir dir;
    CompressSpooledData gate{50};
    const InstalledInstance<CompressSpooledData>::Scope installed{gate};
};

TEST(CompressSpooledDataAbort, ANullClientNeverAborts) {
    EXPECT_FALSE(CompressSpooledData::checkAbort(nullptr));
    Client client;
    client.closed = true;
    EXPECT_TRUE(CompressSpooledData::checkAbort(&client));
}

TEST_F(CompressSpooledDataTest, ThreeCallersRunOneAfterAnotherAndTheWaitingAreKeptAlive) {
    const std::string a = writeFile(dir, "a.txt", 1000);
    const std::string b = writeFile(dir, "b.txt", 3000);
    Client clients[3];
    clients[0].holdFirst = true;
    int status[3] = {-1, -1, -1};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const int fd = openArchive(dir.file("0.zip"));
        status[0] = CompressSpooledData::compress(fd, {a, b}, {"Docs/a.txt", "Docs/Sub/b.txt"}, &clients[0]);
        ::close(fd);
    });
    // The others arrive while the first holds the slot.
    ASSERT_TRUE(testing_support::waitUntil([this] { return gate.active() == 1; }, std::chrono::seconds(10)));
    for (int i = 1; i < 3; ++i) {
        threads.emplace_back([&, i] {
            const int fd = openArchive(dir.file(std::to_string(i) + ".zip"));
            status[i] = CompressSpooledData::compress(fd, {a}, {"a.txt"}, &clients[i]);
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(gate.pumpStarted());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, status[i]) << i;
        EXPECT_EQ(0, clients[i].overlaps.load()) << i;
    }
    EXPECT_GT(clients[1].keepAlives.load() + clients[2].keepAlives.load(), 1);
    EXPECT_EQ("Docs/a.txt 1000\nDocs/Sub/b.txt 3000\n", listArchive(dir, dir.file("0.zip")));
    EXPECT_EQ("a.txt 1000\n", listArchive(dir, dir.file("1.zip")));
    EXPECT_EQ("a.txt 1000\n", listArchive(dir, dir.file("2.zip")));
}

TEST_F(CompressSpooledDataTest, AClosedClientStopsItsCompressionOrItsWaitAndFreesTheSlot) {
    const std::string a = writeFile(dir, "a.txt", 1000);
    Client running;
    running.holdFirst = true;
    Client queued;
    int runningStatus = -1;
    int queuedStatus = -1;
    std::thread first([&] {
        const int fd = openArchive(dir.file("run.zip"));
        runningStatus = CompressSpooledData::compress(fd, {a, a}, {"x", "y"}, &running);
        ::close(fd);
    });
    ASSERT_TRUE(testing_support::waitUntil([this] { return gate.active() == 1; }, std::chrono::seconds(10)));
    queued.closed = true;
    std::thread second([&] {
        const int fd = openArchive(dir.file("queued.zip"));
        queuedStatus = CompressSpooledData::compress(fd, {a}, {"a"}, &queued);
        ::close(fd);
    });
    second.join();
    EXPECT_EQ(4, queuedStatus);
    running.closed = true;
    first.join();
    EXPECT_EQ(4, runningStatus);
    // The failed archive is emptied, not left half written.
    std::ifstream left(dir.file("run.zip"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(0, static_cast<int>(left.tellg()));
}

TEST_F(CompressSpooledDataTest, AnArchiveThatCannotBeWrittenIsAStatusNotAnException) {
    const std::string a = writeFile(dir, "a.txt", 10);
    Client client;
    const int readOnly = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int status = -1;
    EXPECT_NO_THROW(status = CompressSpooledData::compress(readOnly, {a}, {"a.txt"}, &client));
    ::close(readOnly);
    // The archive file cannot be created on a descriptor not open for writing.
    EXPECT_EQ(1, status);
}

// The pump started by a caller working as an account still works as the
// process; stop joins it, and later compressions take their turns without
// one.
TEST(CompressSpooledDataOwner, ThePumpWorksAsTheProcessAndIsJoinedAtStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    User alice("vtest_alice", "Alice-Pass-1", "", false);
    if (!alice.isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
    sd::TempDir dir;
    ::chmod(dir.path.c_str(), 0777);
    const std::string a = writeFile(dir, "a.txt", 1000);
    ::chmod(a.c_str(), 0644);
    const size_t before = testing_support::threadCount();
    {
        CompressSpooledData gate(20);
        const InstalledInstance<CompressSpooledData>::Scope installed(gate);
        Client client;
        // The abort test holds the slot long enough for several cycles.
        client.holdFirst = true;
        int status = -1;
        std::thread caller([&] {
            client.caller = std::this_thread::get_id();
            ScopedIdentity restore;
            alice.impersonate();
            const int fd = openArchive(dir.file("a.zip"));
            status = CompressSpooledData::compress(fd, {a}, {"a.txt"}, &client);
            ::close(fd);
        });
        caller.join();
        EXPECT_EQ(0, status);
        EXPECT_TRUE(gate.pumpStarted());
        EXPECT_GT(client.pumped.load(), 0);
        EXPECT_EQ(0, client.pumpedAsAccount.load());
        gate.stop();
        EXPECT_TRUE(testing_support::threadsBackTo(before));
        // Stopped: the turn still comes, and no pump starts again.
        Client later;
        const int fd = openArchive(dir.file("b.zip"));
        EXPECT_EQ(0, gate.compressInTurn(fd, {a}, {"a.txt"}, &later));
        ::close(fd);
        EXPECT_TRUE(testing_support::threadsBackTo(before));
        EXPECT_EQ("a.txt 1000\n", listArchive(dir, dir.file("b.zip")));
        gate.stop();
    }
    EXPECT_TRUE(testing_support::threadsBackTo(before));
}

}  // namespace
