// The walk of a folder zip over real trees the account could make: folder
// links that multiply the paths (a ladder), a deep plain chain, links to
// itself and out of the share, and a link re-pointed outside while the walk
// runs. Each case runs in a forked child bounded in time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "data/ZipEntry.h"
#include "shared/resource/FileResourceHandler.h"

using namespace tov_shared;
using testing_support::runForked;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

std::vector<std::string> namesOf(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> names;
    for (const ZipEntry& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The peak resident size since the last reset, in KiB.
int64_t peakKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stoll(line.substr(6));
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double secondsSince(std::chrono::steady_clock::time_point begun) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// Folders L0..L24, each holding a -> ../L(i+1) and b -> ../L(i+1): 2^25
// paths lead to L25's one file. The archive holds it once, in bounded time
// and memory.
TEST(ZipWalk, ALadderOfFolderLinksIsWalkedOnce) {
    runForked(
        [] {
            TempDir dir;
            const int rungs = 25;
            for (int i = 0; i <= rungs; ++i) ASSERT_EQ(::mkdir(dir.file("L" + std::to_string(i)).c_str(), 0755), 0);
            for (int i = 0; i < rungs; ++i) {
                const std::string next = "../L" + std::to_string(i + 1);
                link(next, dir.file("L" + std::to_string(i) + "/a"));
                link(next, dir.file("L" + std::to_string(i) + "/b"));
            }
            writeText(dir.file("L25/end.txt"), "end");
            FileResourceHandler resources(dir.path, FileResourceHandler::THUMBNAILS_NONE);
            resetPeak();
            const int64_t before = peakKib();
            const auto begun = std::chrono::steady_clock::now();
            const std::vector<ZipEntry> entries = resolveZipEntries(resources, {"/L0"});
            EXPECT_LT(secondsSince(begun), 10.0);
            EXPECT_LT(peakKib() - before, 64 * 1024);
            // By a or by b, whichever the folder lists first.
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_TRUE(std::regex_match(entries[0].name, std::regex("L0/([ab]/){25}end\\.txt"))) << entries[0].name;
        },
        60);
}

// d/d/.../d, 1,800 deep, with one file at the bottom: linear work.
TEST(ZipWalk, ADeepChainIsWalkedInLinearTime) {
    runForked(
        [] {
            TempDir dir;
            const int depth = 1800;
            // Made and removed from the open folders: a path per level would
            // cost the test the very time the walk must not.
            std::vector<int> levels{::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
            ASSERT_GE(levels.back(), 0);
            for (int i = 0; i < depth; ++i) {
                ASSERT_EQ(::mkdirat(levels.back(), "d", 0755), 0);
                levels.push_back(::openat(levels.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_GE(levels.back(), 0);
            }
            const int file = ::openat(levels.back(), "end.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(::write(file, "end", 3), 3);
            ::close(file);
            FileResourceHandler resources(dir.path, FileResourceHandler::THUMBNAILS_NONE);
            const auto begun = std::chrono::steady_clock::now();
            const std::vector<ZipEntry> entries = resolveZipEntries(resources, {"/d"});
            const double seconds = secondsSince(begun);
            EXPECT_LT(seconds, 10.0);
            ASSERT_EQ(entries.size(), 1u);
            std::string name;
            for (int i = 0; i < depth; ++i) name += "d/";
            EXPECT_EQ(entries[0].name, name + "end.txt");
            const int opened = entries[0].open();
            EXPECT_GE(opened, 0);
            if (opened >= 0) ::close(opened);
            EXPECT_EQ(::unlinkat(levels.back(), "end.txt", 0), 0);
            for (size_t i = levels.size() - 1; i > 0; --i) {
                ::close(levels[i]);
                EXPECT_EQ(::unlinkat(levels[i - 1], "d", AT_REMOVEDIR), 0);
            }
            ::close(levels[0]);
        },
        60);
}

// A folder holding links to itself and links out of the share: those
// entries are left out, every other one is packed.
TEST(ZipWalk, SelfLinksAndLinksOutOfTheShareAreLeftOut) {
    runForked(
        [] {
            TempDir dir;
            const std::string share = dir.file("share");
            const std::string outside = dir.file("outside");
            ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((share + "/docs").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((share + "/docs/sub").c_str(), 0755), 0);
            writeText(share + "/docs/a.txt", "a");
            writeText(share + "/docs/sub/b.txt", "b");
            writeText(outside + "/secret.txt", "outside");
            link(".", share + "/docs/loop");
            link("me", share + "/docs/me");
            link(outside + "/secret.txt", share + "/docs/out");
            link(outside, share + "/docs/outdir");
            link("../../outside/secret.txt", share + "/docs/relative-out");
            link("a.txt", share + "/docs/in");
            link("missing", share + "/docs/dangling");
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            std::vector<ZipEntry> entries;
            EXPECT_NO_THROW(entries = resolveZipEntries(resources, {"/docs"}));
            EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"docs/a.txt", "docs/in", "docs/sub/b.txt"}));
        },
        60);
}

// The share's resources, re-pointing a link of the share to a file outside
// once the walk has checked it against the share's rules, before it is
// packed.
class RepointingResources : public FileResourceHandler {
public:
    RepointingResources(const std::string& root, std::string link, std::string outside)
        : FileResourceHandler(root, THUMBNAILS_NONE), link(std::move(link)), outside(std::move(outside)) {}
    bool resolvePath(const std::string& path, std::string& devicePath, std::string& localPath,
                     PathAccess access) override {
        const bool mounted = FileResourceHandler::resolvePath(path, devicePath, localPath, access);
        if (path == "/docs/link") repoint();
        return mounted;
    }
    bool showsEntry(const std::string& virtualPath, const std::string& localPath) override {
        const bool shown = FileResourceHandler::showsEntry(virtualPath, localPath);
        if (virtualPath == "/docs/link") repoint();
        return shown;
    }
    void repoint() {
        if (repointed) return;
        repointed = true;
        EXPECT_EQ(::unlink(link.c_str()), 0);
        EXPECT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    }
    bool repointed = false;

private:
    const std::string link;
    const std::string outside;
};

TEST(ZipWalk, ALinkRepointedOutsideDuringTheWalkIsNotPacked) {
    runForked(
        [] {
            TempDir dir;
            const std::string share = dir.file("share");
            ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((share + "/docs").c_str(), 0755), 0);
            writeText(share + "/docs/a.txt", "a");
            writeText(dir.file("secret.txt"), "outside");
            link("a.txt", share + "/docs/link");
            struct stat secret {};
            ASSERT_EQ(::stat(dir.file("secret.txt").c_str(), &secret), 0);
            RepointingResources resources(share, share + "/docs/link", dir.file("secret.txt"));
            std::vector<ZipEntry> entries;
            EXPECT_NO_THROW(entries = resolveZipEntries(resources, {"/docs"}));
            EXPECT_TRUE(resources.repointed);
            for (const ZipEntry& entry : entries)
                EXPECT_FALSE(entry.device == secret.st_dev && entry.inode == secret.st_ino) << entry.name;
            EXPECT_EQ(namesOf(entries), std::vector<std::string>{"docs/a.txt"});
        },
        60);
}

}  // namespace

namespace {

// The walk asks its transfer between entries: keep-alives while it runs, and
// it stops once the data connection is closed, however much is left.
TEST(ZipWalk, TheWalkKeepsItsConnectionAliveAndStopsWhenItCloses) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
        const std::string folder = dir.file("tree/f" + std::to_string(i));
        ASSERT_TRUE(std::filesystem::create_directories(folder));
        writeText(folder + "/x.txt", "x");
    }
    FileResourceHandler resources(dir.path, FileResourceHandler::THUMBNAILS_NONE);
    struct Case {
        int closedAfter;  // checks answered open; -1: never closed
        bool stops;
    };
    for (const Case& c : {Case{-1, false}, Case{3, true}}) {
        int checks = 0;
        int keepAlives = 0;
        ZipWalkControl control;
        control.stopped = [&] { return c.closedAfter >= 0 && ++checks > c.closedAfter; };
        control.keepAlive = [&] { ++keepAlives; };
        control.keepAliveEvery = std::chrono::steady_clock::duration::zero();
        std::vector<ZipEntry> entries;
        bool stopped = false;
        try {
            entries = resolveZipEntries(resources, {"/tree"}, control);
        } catch (const spool_exception&) {
            stopped = true;
        }
        EXPECT_EQ(stopped, c.stops) << c.closedAfter;
        EXPECT_GE(keepAlives, 1) << c.closedAfter;
        if (c.stops) {
            EXPECT_EQ(checks, c.closedAfter + 1);
        } else {
            EXPECT_EQ(entries.size(), 40u);
        }
    }
}

}  // namespace
