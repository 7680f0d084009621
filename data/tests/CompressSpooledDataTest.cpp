// The compression queue: one compression at a time across callers, waiting
// callers kept alive, a closed caller giving up its turn or its running
// compression, and the slot freed on every way out. Archives are checked
// with Python's zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
        if (CompressSpooledData::active() > 1) ++overlaps;
        ++keepAlives;
    }
    bool isClosed() const override {
        // The first abort test inside a compression holds the slot a while.
        if (holdFirst.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return closed.load();
    }
    std::atomic<int> keepAlives{0};
    std::atomic<int> overlaps{0};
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
    void SetUp() override { CompressSpooledData::setKeepAliveMillis(50); }
    void TearDown() override {
        EXPECT_EQ(0, CompressSpooledData::active());
        EXPECT_EQ(0u, CompressSpooledData::listed());
        CompressSpooledData::setKeepAliveMillis(10000);
    }
    sd::TempDir dir;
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
    ASSERT_TRUE(testing_support::waitUntil([] { return CompressSpooledData::active() == 1; }, std::chrono::seconds(10)));
    for (int i = 1; i < 3; ++i) {
        threads.emplace_back([&, i] {
            const int fd = openArchive(dir.file(std::to_string(i) + ".zip"));
            status[i] = CompressSpooledData::compress(fd, {a}, {"a.txt"}, &clients[i]);
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(CompressSpooledData::pumpStarted());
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
    ASSERT_TRUE(testing_support::waitUntil([] { return CompressSpooledData::active() == 1; }, std::chrono::seconds(10)));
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

}  // namespace
