// A revision is a copy of the head as it was checked: of the size it had,
// its holes kept as holes, its room checked against the blocks it takes,
// and made without holding the other accounts' revision commands. The
// store is a small tmpfs in the test's own mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "revision/RevisionManager.h"
#include "revision/tests/RevisionTestSupport.h"

namespace tov_shared {
namespace {

using testing_support::readAll;
using testing_support::TempDir;
using testing_support::waitUntil;
using testing_support::writeText;

// A tmpfs of the given size at folder, seen by this process alone; call in
// a forked child.
void mountSmallVolume(const std::string& folder, const char* size) {
    ASSERT_EQ(0, ::unshare(CLONE_NEWNS));
    ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()));
}

uint64_t freeBytes(const std::string& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return 0;
    return static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
}

uint64_t volumeBytes(const std::string& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return 0;
    return static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

void appendTo(const std::string& path, size_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 20, 'z');
    for (size_t done = 0; done < bytes; done += block.size())
        ASSERT_EQ(static_cast<ssize_t>(block.size()), ::write(fd, block.data(), block.size()));
    ::close(fd);
}

// A head that grows while it is copied: the revision is the head of the
// size that was checked, and the store keeps its floor free.
TEST(RevisionCopy, AHeadThatGrowsDuringTheCopyGivesTheCheckedSize) {
    TempDir dir;
    testing_support::runForked([&] {
        const std::string small = dir.path + "/small";
        mountSmallVolume(small, "16m");
        RevisionManager& store = testing_support::revisionsIn(small);
        const std::string head = dir.path + "/growing.bin";
        const std::string checked(6 << 20, 'a');
        writeText(head, checked);
        store.setCopyHook([&](const std::string& copied) {
            if (copied == head) appendTo(head, 12 << 20);
        });
        std::string name;
        EXPECT_NO_THROW(store.prepareRevision(nullptr, REVISION_MODE_REVISION, head, "u", name));
        store.setCopyHook(nullptr);
        ASSERT_FALSE(name.empty());
        const std::string kept = store.revisionFile(name);
        EXPECT_EQ(static_cast<off_t>(checked.size()), statOf(kept).st_size);
        EXPECT_TRUE(readAll(kept) == checked);
        EXPECT_EQ(checked.size(), store.getTable().find(head).getRevisions().front().getSize());
        EXPECT_GE(freeBytes(small), RevisionManager::floorOf(volumeBytes(small)));
        store.setRevisionDirectory("");
        ::umount2(small.c_str(), MNT_DETACH);
    });
}

// A sparse head gives a sparse revision, and its room is that of its data:
// a 10 MiB head holding 8 KiB is kept on a store of 8 MiB.
TEST(RevisionCopy, ASparseHeadGivesASparseRevision) {
    TempDir dir;
    testing_support::runForked([&] {
        const std::string small = dir.path + "/small";
        mountSmallVolume(small, "8m");
        RevisionManager& store = testing_support::revisionsIn(small);
        const std::string head = dir.path + "/sparse.bin";
        const off_t size = 10 << 20;
        {
            const int fd = ::open(head.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string data(4096, 'd');
            ASSERT_EQ(4096, ::pwrite(fd, data.data(), data.size(), 3 << 20));
            ASSERT_EQ(4096, ::pwrite(fd, data.data(), data.size(), size - 4096));
            ::close(fd);
        }
        const struct stat original = statOf(head);
        ASSERT_EQ(size, original.st_size);
        ASSERT_LE(original.st_blocks * 512, 64 << 10) << "the test's folder keeps no holes";
        std::string name;
        EXPECT_NO_THROW(store.prepareRevision(nullptr, REVISION_MODE_REVISION, head, "u", name));
        ASSERT_FALSE(name.empty());
        const std::string kept = store.revisionFile(name);
        const struct stat copy = statOf(kept);
        EXPECT_EQ(size, copy.st_size);
        EXPECT_LE(copy.st_blocks * 512, 64 << 10) << "blocks of the revision: " << copy.st_blocks;
        EXPECT_TRUE(readAll(kept) == readAll(head));
        store.setRevisionDirectory("");
        ::umount2(small.c_str(), MNT_DETACH);
    });
}

// While one account's long copy runs, another account's revision command
// completes: the copy holds no lock the others wait on.
TEST(RevisionCopy, AnotherAccountsRevisionCommandIsNotHeldByALongCopy) {
    TempDir dir;
    testing_support::runForked([&] {
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        User bob("vtest_bob", "Bob-Pass-2", "", false);
        if (!alice.isAuthenticated() || !bob.isAuthenticated()) GTEST_SKIP() << "fixture accounts missing";
        ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
        const std::string storeFolder = dir.path + "/store";
        ASSERT_EQ(0, ::mkdir(storeFolder.c_str(), 0700));
        RevisionManager& store = testing_support::revisionsIn(storeFolder);
        const std::string hers = dir.path + "/hers.bin";
        const std::string his = dir.path + "/his.txt";
        writeText(hers, std::string(1 << 20, 'a'), 0600);
        writeText(his, "his", 0600);
        ASSERT_EQ(0, ::chown(hers.c_str(), alice.getUid(), alice.getGid()));
        ASSERT_EQ(0, ::chown(his.c_str(), bob.getUid(), bob.getGid()));

        std::atomic<bool> copying{false}, bobDone{false}, bobDoneWhileCopying{false};
        store.setCopyHook([&](const std::string& head) {
            if (head != hers) return;
            copying = true;
            // Her copy lasts until his command is done, or for 10 s at most.
            bobDoneWhileCopying = waitUntil([&] { return bobDone.load(); }, std::chrono::seconds(10));
        });
        std::string herName, hisName;
        std::thread her([&] {
            alice.impersonate();
            EXPECT_NO_THROW(store.prepareRevision(&alice, REVISION_MODE_REVISION, hers, "alice", herName));
            User::revertThreadIdentity();
        });
        ASSERT_TRUE(waitUntil([&] { return copying.load(); }));
        std::thread him([&] {
            bob.impersonate();
            EXPECT_NO_THROW(store.prepareRevision(&bob, REVISION_MODE_REVISION, his, "bob", hisName));
            EXPECT_EQ(1u, store.getRevisionList(his).size() - 1);
            bobDone = true;
            User::revertThreadIdentity();
        });
        him.join();
        her.join();
        store.setCopyHook(nullptr);
        EXPECT_TRUE(bobDoneWhileCopying.load());
        EXPECT_EQ("his", readAll(store.revisionFile(hisName)));
        EXPECT_EQ(std::string(1 << 20, 'a'), readAll(store.revisionFile(herName)));
        EXPECT_EQ(2u, store.getTable().getEntries().size());
        store.setRevisionDirectory("");
    });
}

}  // namespace
}  // namespace tov_shared
