// The compression queue: one compression at a time across callers (as the
// entries' openings show), waiting callers kept alive, a closed caller giving
// up its turn or its running compression, and the slot freed on every way
// out, a compression that throws included; the gate owns its pump,
// which works as the process and is joined at stop. Archives are checked
// with Python's zipfile. Each test builds and installs a gate of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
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
        if (++abortTests == failingAbortTest) throw std::runtime_error("abort test failed");
        return closed.load();
    }
    std::atomic<int> keepAlives{0};
    std::thread::id caller;                 // the compressing thread
    std::atomic<int> pumped{0};             // keep-alives from another thread
    std::atomic<int> pumpedAsAccount{0};    // of those, asked for as an account
    std::atomic<bool> closed{false};
    mutable std::atomic<bool> holdFirst{false};
    mutable std::atomic<int> abortTests{0};
    int failingAbortTest = 0;  // the abort test that throws (1 the first), 0 none
};

// The order in which the compressions opened their entries, by caller, as
// the entry opener sees it: compressions that never overlap open theirs in
// one run each. Each opening takes a while, so that compressions running at
// once would interleave.
class OpenOrder {
public:
    Utilities::EntryOpener opener(int caller, const std::vector<std::string>& files) {
        return [this, caller, files](std::size_t i) {
            {
                std::lock_guard<std::mutex> lock(mtx);
                callers.push_back(caller);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return ::open(files.at(i).c_str(), O_RDONLY | O_CLOEXEC);
        };
    }
    // The callers in order of their openings, a caller's run written once.
    std::vector<int> runs() {
        std::lock_guard<std::mutex> lock(mtx);
        std::vector<int> out;
        for (int caller : callers)
            if (out.empty() || out.back() != caller) out.push_back(caller);
        return out;
    }
    size_t openings() {
        std::lock_guard<std::mutex> lock(mtx);
        return callers.size();
    }

private:
    std::mutex mtx;
    std::vector<int> callers;
};

size_t openDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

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
    OpenOrder order;
    int status[3] = {-1, -1, -1};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const int fd = openArchive(dir.file("0.zip"));
        status[0] = CompressSpooledData::compress(fd, {a, b}, {"Docs/a.txt", "Docs/Sub/b.txt"}, &clients[0],
                                                  order.opener(0, {a, b}));
        ::close(fd);
    });
    // The others arrive while the first holds the slot.
    ASSERT_TRUE(testing_support::waitUntil([this] { return gate.active() == 1; }, std::chrono::seconds(10)));
    for (int i = 1; i < 3; ++i) {
        threads.emplace_back([&, i] {
            const int fd = openArchive(dir.file(std::to_string(i) + ".zip"));
            status[i] = CompressSpooledData::compress(fd, {a, b}, {"a.txt", "b.txt"}, &clients[i],
                                                      order.opener(i, {a, b}));
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(gate.pumpStarted());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, status[i]) << i;
    // Every entry opened, and each compression's entries in one run: the
    // first's, then the two others' in some order.
    EXPECT_EQ(6u, order.openings());
    const std::vector<int> runs = order.runs();
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ(0, runs[0]);
    EXPECT_EQ(3, runs[1] + runs[2]);
    EXPECT_GT(clients[1].keepAlives.load() + clients[2].keepAlives.load(), 1);
    EXPECT_EQ("Docs/a.txt 1000\nDocs/Sub/b.txt 3000\n", listArchive(dir, dir.file("0.zip")));
    EXPECT_EQ("a.txt 1000\nb.txt 3000\n", listArchive(dir, dir.file("1.zip")));
    EXPECT_EQ("a.txt 1000\nb.txt 3000\n", listArchive(dir, dir.file("2.zip")));
}

// A compression whose entry opener or abort test throws frees the slot,
// leaves the list, gives back the archive's descriptor and empties the
// archive; the caller gets compression_exception with the same text, or a
// fixed text for what is no standard exception. The next compression runs.
TEST_F(CompressSpooledDataTest, AThrowingCompressionFreesItsSlotAndReachesTheCallerAsCompressionException) {
    const std::string a = writeFile(dir, "a.txt", 3000);
    const std::string b = writeFile(dir, "b.txt", 3000);
    const struct Case {
        const char* name;
        int failingAbortTest;
        std::function<int(std::size_t)> opener;
        const char* text;
    } cases[] = {
        {"the entry opener throws a standard exception", 0,
         [&](std::size_t i) -> int {
             if (i == 1) throw std::runtime_error("entry not readable");
             return ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
         },
         "entry not readable"},
        // The second abort test comes with the first entry open.
        {"the abort test inside the writing throws", 2, nullptr, "abort test failed"},
        {"the entry opener throws something else", 0, [](std::size_t) -> int { throw 7; },
         "Compression failed due to unknown error type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.failingAbortTest = c.failingAbortTest;
        const std::string archive = dir.file("thrown.zip");
        const int fd = openArchive(archive);
        const size_t descriptors = openDescriptors();
        std::string caught = "<nothing thrown>";
        try {
            CompressSpooledData::compress(fd, {a, b}, {"a.txt", "b.txt"}, &client, c.opener);
        } catch (const compression_exception& e) {
            caught = e.what();
        }
        EXPECT_EQ(c.text, caught);
        EXPECT_EQ(0, gate.active());
        EXPECT_EQ(0u, gate.listed());
        EXPECT_EQ(descriptors, openDescriptors());
        struct stat written {};
        EXPECT_EQ(0, ::fstat(fd, &written));
        EXPECT_EQ(0, written.st_size);
        ::close(fd);
    }
    Client next;
    const int fd = openArchive(dir.file("next.zip"));
    EXPECT_EQ(0, CompressSpooledData::compress(fd, {a}, {"a.txt"}, &next));
    ::close(fd);
    EXPECT_EQ("a.txt 3000\n", listArchive(dir, dir.file("next.zip")));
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
