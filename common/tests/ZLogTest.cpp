#include "common/ZLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using tov_shared::testing_support::runForked;

using tov_shared::testing_support::makeTempDir;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;
using tov_shared::testing_support::pathExists;
using tov_shared::testing_support::waitUntil;

namespace {
// Heap allocations of the thread that counts them (see the operator new below).
thread_local bool t_countAllocations = false;
thread_local long t_allocations = 0;
}  // namespace

// Counts, for the thread that asks, what a log line costs it in allocations;
// every other allocation passes straight on. Every plain form of new takes
// from malloc and every plain form of delete gives back to free, so that a
// sanitizer's own new or delete never meets memory of the other kind (the
// aligned forms stay the library's, pair by pair).
namespace {
void* countedAllocation(std::size_t size, bool counted) {
    if (counted && t_countAllocations) ++t_allocations;
    return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedAllocation(size, true)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedAllocation(size, false)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size, false); }
// The compiler cannot see that this file's new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Each test gets a fresh process and log folder.
class ZLogTest : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); ASSERT_FALSE(dir.empty()); }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string file(int n, const std::string& base = "t") const {
        return dir + "/" + base + "." + std::to_string(n) + ".log";
    }
    void start(int count = 5, int64_t size = 1 << 20, int level = LOG_TRACE) const {
        ZLog::setCustomLogPath(dir);
        ZLog::init("t", true, false, level, count, size);
    }
    std::string dir;
};

TEST_F(ZLogTest, LineHeaderHasUtcTimeLevelAndKernelThreadId) {
    runForked([&] {
        start();
        long tid = 0;
        std::thread worker([&] {
            tid = static_cast<long>(::syscall(SYS_gettid));
            ZLOG_WARNING << "hello " << 42;
        });
        worker.join();
        ZLog::flush();
        std::string text = readAll(file(0));
        std::regex header(R"(^(\d\d)-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) \[WARNING\] <(\d+)> hello 42\n$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, header)) << text;
        EXPECT_EQ(std::stol(m[7]), tid);
        EXPECT_NE(tid, static_cast<long>(::getpid()));

        // The date is today's in UTC, day first.
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char today[16];
        std::strftime(today, sizeof(today), "%d-%m-%y", &tm);
        EXPECT_EQ(text.substr(0, 8), today);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, SourceLocationAndThreadIdAreSwitchable) {
    runForked([&] {
        start();
        ZLog::setAddSourceLocation(true);
        ZLog::setAddThreadID(false);
        ZLog("some/dir/file.cpp", 77, "").get(LOG_INFO) << "located";
        ZLog::flush();
        std::string text = readAll(file(0));
        EXPECT_NE(text.find(" [INFO] [some/dir/file.cpp:77] located\n"), std::string::npos) << text;
        EXPECT_EQ(text.find('<'), std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, LevelBelowReportingLevelIsNotBuilt) {
    runForked([&] {
        start(5, 1 << 20, LOG_WARNING);
        int built = 0;
        auto sideEffect = [&] { ++built; return "x"; };
        ZLOG_INFO << sideEffect();
        ZLOG_ERROR << sideEffect();
        ZLog::flush();
        EXPECT_EQ(built, 1);
        EXPECT_EQ(countLines(readAll(file(0))), 1);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, LevelNamesParseExactlyAndUnknownFallsBackToInfoWithWarning) {
    runForked([&] {
        start();
        struct Case { const char* name; int level; bool warns; };
        const Case cases[] = {
            {"TRACE", 0, false}, {"DEBUG1", 1, false}, {"DEBUG2", 2, false}, {"DEBUG3", 3, false},
            {"INFO", 4, false},  {"WARNING", 5, false}, {"ERROR", 6, false}, {"FATAL", 7, false},
            {"info", 4, true},   {"", 4, true},         {"WARN", 4, true},
        };
        int warnings = 0;
        for (const auto& c : cases) {
            EXPECT_EQ(ZLog::levelFromString(c.name), c.level) << c.name;
            EXPECT_EQ(ZLog::levelName(c.level), c.warns ? "INFO" : c.name);
            warnings += c.warns;
        }
        ZLog::flush();
        std::string text = readAll(file(0));
        EXPECT_EQ(countLines(text), warnings);
        EXPECT_NE(text.find("[WARNING] <"), std::string::npos);
        EXPECT_NE(text.find("Unknown logging level 'info'. Using INFO level as default.\n"),
                  std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, NewRunStartsAtFirstMissingIndex) {
    runForked([&] {
        for (int n = 0; n < 4; ++n) writeText(file(n), "old\n");
        start(10);
        ZLOG_INFO << "fresh";
        ZLog::flush();
        EXPECT_EQ(readAll(file(3)), "old\n");
        EXPECT_NE(readAll(file(4)).find("fresh"), std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, FullSetRotatesOnFirstLine) {
    runForked([&] {
        for (int n = 0; n < 3; ++n) writeText(file(n), "old" + std::to_string(n) + "\n");
        start(3);
        ZLOG_INFO << "fresh";
        ZLog::flush();
        EXPECT_EQ(readAll(file(0)), "old1\n");
        EXPECT_EQ(readAll(file(1)), "old2\n");
        std::string last = readAll(file(2));
        EXPECT_EQ(countLines(last), 1);
        EXPECT_NE(last.find("fresh"), std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, RotationBySizeKeepsCountAndNewestLines) {
    runForked([&] {
        const int64_t limit = 2000;
        start(3, limit);
        const int total = 1000;
        for (int i = 0; i < total; ++i) ZLOG_INFO << "line " << i;
        ZLog::flush();
        EXPECT_FALSE(pathExists(file(3)));
        std::string newest = readAll(file(2));
        EXPECT_NE(newest.find("line " + std::to_string(total - 1) + "\n"), std::string::npos);
        // Sizes are looked at every hundredth line, so a file passes the limit
        // by less than 100 lines.
        for (int n = 0; n < 3; ++n) {
            std::string text = readAll(file(n));
            EXPECT_LT(static_cast<int64_t>(text.size()), limit + 100 * 60) << n;
        }
        // The three files hold consecutive lines, oldest in file 0.
        std::string all = readAll(file(0)) + readAll(file(1)) + newest;
        std::regex number(R"(line (\d+)\n)");
        int previous = -1;
        for (std::sregex_iterator it(all.begin(), all.end(), number), end; it != end; ++it) {
            int value = std::stoi((*it)[1]);
            if (previous >= 0) {
                EXPECT_EQ(value, previous + 1);
            }
            previous = value;
        }
        EXPECT_EQ(previous, total - 1);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, MissingFileInSequenceDoesNotStopFileLogging) {
    runForked([&] {
        start(3, 500);
        for (int i = 0; i < 300; ++i) ZLOG_INFO << "first " << i;
        ZLog::flush();
        ASSERT_TRUE(pathExists(file(2)));
        ::unlink(file(1).c_str());
        for (int i = 0; i < 600; ++i) ZLOG_INFO << "second " << i;
        ZLog::flush();
        std::string all = readAll(file(0)) + readAll(file(1)) + readAll(file(2));
        EXPECT_NE(all.find("second 599\n"), std::string::npos);
        EXPECT_EQ(all.find("rotate file error"), std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, TargetLineIsWrittenToMainAndTargetFiles) {
    runForked([&] {
        start();
        ZLOG_INFO << "main only";
        ZLOG_TARGET(LOG_INFO, "t.ldap") << "both";
        ZLog::flush();
        std::string mainText = readAll(file(0));
        EXPECT_EQ(countLines(mainText), 2);
        EXPECT_NE(mainText.find("both\n"), std::string::npos);
        std::string target = readAll(file(0, "t.ldap"));
        EXPECT_EQ(countLines(target), 1);
        EXPECT_NE(target.find("both\n"), std::string::npos);
        auto files = ZLog::getLogFiles();
        EXPECT_EQ(files.size(), 2u);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, LinesBeforeInitAppearAfterIt) {
    runForked([&] {
        // Where an earlier test of this process left the logger running, the
        // early line is that logger's.
        if (ZLog::isRunning()) GTEST_SKIP() << "the logger already runs in this process";
        ZLOG_INFO << "early";
        ZLOG_DEBUG1 << "too low for the default level";
        start();
        ZLOG_INFO << "late";
        ZLog::flush();
        std::string text = readAll(file(0));
        EXPECT_LT(text.find("early"), text.find("late"));
        EXPECT_EQ(text.find("too low"), std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, ShutdownSilencesAndRestartResumesSameFile) {
    runForked([&] {
        start();
        ZLOG_INFO << "before";
        ZLog::shutdown();
        ZLOG_INFO << "while closed";
        ZLog::restart();
        ZLOG_INFO << "after";
        ZLog::flush();
        std::string text = readAll(file(0));
        EXPECT_NE(text.find("before"), std::string::npos);
        EXPECT_EQ(text.find("while closed"), std::string::npos);
        EXPECT_NE(text.find("after"), std::string::npos);
        EXPECT_FALSE(pathExists(file(1)));
        ZLog::shutdown();
        ZLog::shutdown();  // a second call returns
    });
}

TEST_F(ZLogTest, ConcurrentProducersLoseNoLines) {
    runForked([&] {
        start(5, 1 << 26);
        const int threads = 8, perThread = 2000;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) ZLOG_INFO << "w" << t << " " << i;
            });
        }
        for (auto& w : workers) w.join();
        ZLog::flush();
        EXPECT_EQ(countLines(readAll(file(0))), threads * perThread);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, EachLineReachesTheFileOnItsOwnWhateverTheGapBeforeIt) {
    // Only the line that finds the consumer asleep wakes it: a line that
    // comes while it drains, as it goes to sleep or after it sleeps must be
    // written without a later line or a flush to push it out.
    runForked([&] {
        start();
        ZLog::setAddThreadID(false);
        using namespace std::chrono_literals;
        const std::chrono::microseconds gaps[] = {0us, 100us, 180us, 200us, 220us, 400us, 3ms};
        const int perGap = 40;
        int written = 0;
        for (const auto gap : gaps) {
            for (int i = 0; i < perGap; ++i) {
                std::this_thread::sleep_for(gap);
                ZLOG_INFO << "gap " << gap.count() << " line " << i;
                ++written;
                ASSERT_TRUE(waitUntil([&] { return countLines(readAll(file(0))) == written; },
                                      20s, 20us))
                    << "line " << i << " after a gap of " << gap.count() << " us";
            }
        }
        const std::string text = readAll(file(0));
        EXPECT_NE(text.find("] gap 3000 line 39\n"), std::string::npos);
        ZLog::shutdown();
    });
}

// Lines that a full disk refuses are lost, but not in silence: the first
// refused write says so once on standard error and on the console, and the
// first write that succeeds again tells in the file how many lines it lacks,
// on a line of its own before the lines that follow.
TEST_F(ZLogTest, AFullDiskIsToldOnceAndTheFileCountsItsLostLinesOnceThereIsRoom) {
    const struct Case {
        const char* name;
        // A line written before the disk fills: the rest of its page takes
        // some of the later lines whole and one in part.
        bool lineBefore;
    } cases[] = {{"the file is empty when the disk fills", false},
                 {"the file's last page has room", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runForked([&] {
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            const std::string small = dir + "/small" + std::to_string(&c - cases);
            ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
            ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
            // Standard error and the console, in files beside the full disk.
            const std::string errors = small + ".stderr", console = small + ".stdout";
            for (const auto& [fd, path] : {std::pair{2, errors}, std::pair{1, console}}) {
                const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(to, 0);
                ASSERT_EQ(::dup2(to, fd), fd);
                ::close(to);
            }
            ZLog::setCustomLogPath(small);
            ZLog::init("t", true, true, LOG_TRACE, 5, 1 << 20);
            ZLog::setAddThreadID(false);
            const std::string log = small + "/t.0.log";
            const std::string words(180, 'w');
            if (c.lineBefore) {
                ZLOG_INFO << "before";
                ZLog::flush();
                ASSERT_EQ(countLines(readAll(log)), 1);
            }
            const std::string filler = small + "/filler";
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            for (int i = 0; i < 64 && ::write(fd, block.data(), block.size()) > 0; ++i) {
            }
            ASSERT_EQ(::write(fd, "f", 1), -1);
            ASSERT_EQ(errno, ENOSPC);
            ::close(fd);

            // Each line its own write, each refused but the first few.
            const int refused = 100;
            for (int i = 0; i < refused; ++i) {
                ZLOG_INFO << "line " << i << " " << words;
                ZLog::flush();
            }
            const std::string told = "[ERROR] Log file " + log +
                                     " cannot be written: No space left on device; lines are lost until it can\n";
            auto count = [](const std::string& text, const std::string& part) {
                int n = 0;
                for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
                return n;
            };
            EXPECT_EQ(count(readAll(errors), told), 1) << readAll(errors);
            EXPECT_EQ(count(readAll(console), told), 1);

            ASSERT_EQ(::unlink(filler.c_str()), 0);
            for (int i = 0; i < 3; ++i) ZLOG_INFO << "after " << i;
            ZLog::flush();
            const std::string text = readAll(log);
            const std::regex lost(R"((^|\n)\S+ \S+ \[ERROR\] (\d+) log lines were lost: No space left on device\n)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(text, m, lost)) << text;
            const int lostLines = std::stoi(m[2]);
            // Every line of the file before the count is whole, the line
            // the disk cut off aside, and with the count they make up all.
            const std::string before = text.substr(0, static_cast<size_t>(m.position(0)));
            const std::regex whole(R"(\S+ \S+ \[INFO\] line (\d+) w+\n)");
            int wholeLines = 0;
            for (std::sregex_iterator it(before.begin(), before.end(), whole), end; it != end; ++it) {
                EXPECT_EQ(std::stoi((*it)[1]), wholeLines);
                ++wholeLines;
            }
            EXPECT_EQ(wholeLines + lostLines, refused);
            if (c.lineBefore) {
                EXPECT_GT(wholeLines, 0);
            } else {
                EXPECT_EQ(lostLines, refused);
            }
            EXPECT_GT(lostLines, 0);
            const std::string after = text.substr(static_cast<size_t>(m.position(0) + m.length(0)));
            EXPECT_TRUE(std::regex_match(after, std::regex(R"((\S+ \S+ \[INFO\] after \d\n){3})"))) << after;
            EXPECT_EQ(count(readAll(errors), told), 1);
            EXPECT_EQ(count(readAll(console), "log lines were lost"), 0);
            ZLog::shutdown();
        });
    }
}

TEST_F(ZLogTest, LoggingThreadKeepsItsLineMemory) {
    // A line is handed over by copying it into the queue: the thread's own
    // buffer, grown once, serves its next line without an allocation.
    runForked([&] {
        start(5, 1 << 26);
        const std::string words(300, 'w');  // past any small-string buffer
        const int warmUp = 200, lines = 2000;
        for (int i = 0; i < warmUp; ++i) ZLOG_INFO << "warm " << i << " " << words;
        t_allocations = 0;
        t_countAllocations = true;
        for (int i = 0; i < lines; ++i) ZLOG_INFO << "line " << i << " " << words;
        t_countAllocations = false;
        // The queue's own memory grows now and then, never per line.
        EXPECT_LT(t_allocations, lines / 20);
        ZLog::flush();
        const std::string text = readAll(file(0));
        EXPECT_EQ(countLines(text), warmUp + lines);
        EXPECT_NE(text.find("> line 1999 " + words + "\n"), std::string::npos);
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, ReusedLineBufferKeepsLinesApart) {
    // A thread's lines share one buffer: a format flag must not carry over to
    // its next line, and a line logged while another is built stays whole.
    runForked([&] {
        start();
        ZLog::setAddThreadID(false);
        auto inner = [] {
            ZLOG_INFO << "inner " << 7;
            return "outer tail";
        };
        ZLOG_INFO << "hex " << std::hex << 255 << std::showbase;
        ZLOG_INFO << "dec " << 255;
        ZLOG_INFO << "outer " << inner();
        ZLog::flush();
        std::string text = readAll(file(0));
        std::regex lines(R"(^\S+ \S+ \[INFO\] hex ff\n\S+ \S+ \[INFO\] dec 255\n)"
                         R"(\S+ \S+ \[INFO\] inner 7\n\S+ \S+ \[INFO\] outer outer tail\n$)");
        EXPECT_TRUE(std::regex_match(text, lines)) << text;
        ZLog::shutdown();
    });
}

TEST_F(ZLogTest, GetLogFilesMatchesLogSuffixIgnoringCase) {
    runForked([&] {
        writeText(dir + "/OTHER.LOG", "x");
        writeText(dir + "/notes.txt", "x");
        start();
        ZLOG_INFO << "x";
        ZLog::flush();
        auto files = ZLog::getLogFiles();
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0], dir + "/OTHER.LOG");
        EXPECT_EQ(files[1], file(0));
        ZLog::shutdown();
    });
}

// Log lines name the accounts' files: neither readable nor writable by
// other local users, whatever the umask or the folder's mode found.
TEST_F(ZLogTest, FolderAndFilesAreThePrivateOfTheProcessAndLinksAreNotFollowed) {
    runForked([&] {
        ::umask(0);
        std::string logdir = dir + "/logs";
        std::string victim = dir + "/victim";
        writeText(victim, "untouched\n");
        ::mkdir(logdir.c_str(), 0777);
        ASSERT_EQ(::symlink(victim.c_str(), (logdir + "/t.0.log").c_str()), 0);
        ZLog::setCustomLogPath(logdir);
        ZLog::init("t", true, false, LOG_TRACE, 5, 1 << 20);
        ZLOG_INFO << "line";
        ZLog::flush();
        struct stat st;
        ASSERT_EQ(::stat(logdir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(readAll(victim), "untouched\n");
        // The link holds index 0, so the search takes index 1.
        ASSERT_EQ(::stat((logdir + "/t.1.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ZLog::shutdown();
    });
}

}  // namespace
