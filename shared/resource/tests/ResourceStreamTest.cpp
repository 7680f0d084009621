// Content streams of the resource handler against real files: downloads from
// an offset and their short reads, folders and missing files, in-memory
// thumbnails, revisions of the path's own history only, and uploads: in
// place for resumed ranges, through a temporary file beside the target for
// whole files, which replaces the target only at a completed end and keeps
// its owner, group and mode.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "revision/RevisionManager.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FixedShares.h"
#include "upnp/UPNPLayer.h"
#include "upnp/UPNPManager.h"
#include "upnp/tests/UpnpTestSupport.h"

namespace tov_shared {
namespace {

using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeText;

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string randomBytes(size_t count) {
    std::mt19937 generator(20261215);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

class ResourceStreamTest : public ::testing::Test {
protected:
    ResourceStreamTest() : handler(dir.path, FileResourceHandler::THUMBNAILS_NONE) {}

    ResourceStream download(const std::string& path, int64_t start = 0, const std::string& rvid = "") {
        File location;
        return handler.prepareStream(path, nullptr, start, true, rvid, {}, 0, location);
    }
    ResourceStream upload(const std::string& path, int64_t start, int32_t mode = REVISION_MODE_ADD_OR_UPDATE) {
        File location;
        return handler.prepareStream(path, nullptr, start, false, "", {}, mode, location);
    }
    // The whole content of a download stream, in blocks of the given size;
    // the last one asks for exactly what remains.
    std::string readAllOf(ResourceStream& stream, int64_t total, int64_t block) {
        std::string out;
        std::vector<char> buffer(static_cast<size_t>(block));
        while (static_cast<int64_t>(out.size()) < total) {
            const int64_t want = std::min(block, total - static_cast<int64_t>(out.size()));
            const int64_t got = handler.streamBlock(stream, buffer.data(), want, true);
            if (got <= 0) break;
            out.append(buffer.data(), static_cast<size_t>(got));
        }
        return out;
    }
    void write(ResourceStream& stream, const std::string& bytes) {
        std::string copy = bytes;
        ASSERT_EQ(handler.streamBlock(stream, copy.data(), static_cast<int64_t>(copy.size()), false),
                  static_cast<int64_t>(copy.size()));
    }
    static std::string failureOf(const std::function<void()>& work) {
        try {
            work();
        } catch (const io_exception& e) {
            return e.what();
        }
        return "no io_exception";
    }

    TempDir dir;
    FileResourceHandler handler;
};

TEST_F(ResourceStreamTest, DownloadReadsFromItsStartAndAShortReadFails) {
    writeText(dir / "a.txt", "0123456789");
    ResourceStream stream = download("/a.txt", 3);
    EXPECT_EQ(stream.getStorage(), ResourceStream::STORAGE_FILE);
    EXPECT_TRUE(stream.getTempPath().empty());
    char buffer[16];
    ASSERT_EQ(handler.streamBlock(stream, buffer, 4, true), 4);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // Three bytes remain: asking for more meets the end and fails.
    EXPECT_EQ(handler.streamBlock(stream, buffer, 10, true), -1);
    handler.endStream(stream, true, true);
    EXPECT_EQ(stream.getStorage(), ResourceStream::STORAGE_NONE);
    EXPECT_EQ(stream.getStream(), nullptr);

    // A start beyond the end opens; the first read fails.
    ResourceStream beyond = download("/a.txt", 100);
    EXPECT_EQ(handler.streamBlock(beyond, buffer, 1, true), -1);
    handler.endStream(beyond, true, false);
}

TEST_F(ResourceStreamTest, FoldersAndMissingFilesAreRefusedWithTheirLocation) {
    ::mkdir((dir / "folder").c_str(), 0755);
    EXPECT_EQ(failureOf([&] { download("/folder"); }), "Resource is a directory: " + dir / "folder");
    EXPECT_EQ(failureOf([&] { download("/gone.txt"); }), "Resource does not exist: " + dir / "gone.txt");
    // A resumed upload needs the file it resumes.
    EXPECT_EQ(failureOf([&] { upload("/gone.txt", 10, REVISION_MODE_UPDATE_RANGE); }),
              "Resource cannot be opened: " + dir / "gone.txt");
    EXPECT_FALSE(testing_support::pathExists(dir / "gone.txt"));
}

TEST_F(ResourceStreamTest, AThumbnailInMemoryIsReadInBlocksThenExhausted) {
    writeText(dir / "image.jpg", "not read");
    File location;
    ResourceStream stream = handler.prepareStream("/image.jpg", std::make_unique<std::string>(5000, 'j'), 0,
                                                  true, "", {}, 0, location);
    EXPECT_EQ(stream.getStorage(), ResourceStream::STORAGE_MEMORY);
    EXPECT_EQ(stream.getLength(), 5000u);
    std::vector<char> buffer(4096);
    EXPECT_EQ(handler.streamBlock(stream, buffer.data(), 4096, true), 4096);
    EXPECT_EQ(handler.streamBlock(stream, buffer.data(), 4096, true), 904);
    EXPECT_EQ(handler.streamBlock(stream, buffer.data(), 4096, true), 0);
    handler.endStream(stream, true, true);

    // The empty record moves nothing and ends quietly.
    ResourceStream none;
    EXPECT_EQ(handler.streamBlock(none, buffer.data(), 10, true), -1);
    EXPECT_NO_THROW(handler.endStream(none, true, true));
}

// Revision ids: "" and "HEAD" in any letter case are the current file, a
// kept id of the path's own history its old content; an id of another
// file's history and a path-like id are refused.
TEST_F(ResourceStreamTest, RevisionsComeOnlyFromThePathsOwnHistory) {
    testing_support::runForked([&] {
        TempDir store;
        RevisionManager* revisions = RevisionManager::getInstance();
        revisions->setRevisionDirectory(store.path);
        writeText(dir / "a.txt", "old a");
        writeText(dir / "b.txt", "old b");
        std::string keptA;
        std::string keptB;
        revisions->prepareRevision(nullptr, REVISION_MODE_REVISION, dir / "a.txt", "u1", keptA);
        revisions->prepareRevision(nullptr, REVISION_MODE_REVISION, dir / "b.txt", "u1", keptB);
        ASSERT_FALSE(keptA.empty());
        writeText(dir / "a.txt", "new a!");

        const struct {
            std::string rvid;
            std::string content;
        } served[] = {{"", "new a!"}, {"HEAD", "new a!"}, {"head", "new a!"}, {keptA, "old a"}};
        for (const auto& c : served) {
            ResourceStream stream = download("/a.txt", 0, c.rvid);
            EXPECT_EQ(readAllOf(stream, static_cast<int64_t>(c.content.size()), 3), c.content) << c.rvid;
            handler.endStream(stream, true, true);
        }
        for (const std::string& rvid : {keptB, std::string("../") + keptB}) {
            EXPECT_THROW(download("/a.txt", 0, rvid), revision_exception) << rvid;
        }
        EXPECT_THROW(download("/a.txt", 0, ".."), revision_exception);
    });
}

// A stream opens only what its command pinned: a file or folder replaced
// after the pin (same name, another entry) is refused; one written in place
// is the same entry and opens.
TEST_F(ResourceStreamTest, AnEntryReplacedAfterItsPinIsRefused) {
    ::mkdir((dir / "docs").c_str(), 0755);
    ::mkdir((dir / "spare").c_str(), 0755);
    const struct {
        const char* name;
        bool download;
        std::function<void()> change;
        bool opens;
    } cases[] = {
        {"download, written in place", true, [&] { writeText(dir / "docs/a.txt", "rewritten"); }, true},
        {"download, renamed over", true,
         [&] {
             writeText(dir / "spare/a.txt", "other");
             ASSERT_EQ(0, ::rename((dir / "spare/a.txt").c_str(), (dir / "docs/a.txt").c_str()));
         },
         false},
        {"upload, folder unchanged", false, [] {}, true},
        {"upload, folder swapped", false,
         [&] {
             ASSERT_EQ(0, ::rename((dir / "docs").c_str(), (dir / "docs.was").c_str()));
             ASSERT_EQ(0, ::rename((dir / "spare").c_str(), (dir / "docs").c_str()));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / "docs/a.txt", "checked");
        TransferLocation at = TransferLocation::resolve(handler, "/docs/a.txt", PathAccess::Write);
        at.pin(c.download ? at.path() : File(at.path()).getParent());
        ASSERT_TRUE(at.pinned);
        c.change();
        File location;
        try {
            ResourceStream stream = handler.prepareStream("/docs/a.txt", nullptr, 0, c.download, "", at,
                                                          REVISION_MODE_UPDATE, location);
            EXPECT_TRUE(c.opens);
            handler.endStream(stream, c.download, false);
        } catch (const io_exception& e) {
            EXPECT_FALSE(c.opens) << e.what();
            EXPECT_EQ(std::string(e.what()), "Resource cannot be opened: " + at.path());
        }
        if (::access((dir / "docs.was").c_str(), F_OK) == 0) {
            ASSERT_EQ(0, ::rename((dir / "docs").c_str(), (dir / "spare").c_str()));
            ASSERT_EQ(0, ::rename((dir / "docs.was").c_str(), (dir / "docs").c_str()));
        }
    }
    EXPECT_TRUE(namesIn(dir / "spare").empty());
}

// The folder an upload checked is swapped for another (renamed, or a link
// put in its place) after the check, before the upload's file is made: the
// file is made, written and renamed into place in the checked folder, and
// the other folder gets nothing.
TEST_F(ResourceStreamTest, AnUploadFolderSwappedAfterItsCheckIsNotWrittenThrough) {
    const struct {
        const char* name;
        std::function<void()> swap;
    } cases[] = {
        {"renamed over", [&] { ASSERT_EQ(0, ::rename((dir / "spare").c_str(), (dir / "docs").c_str())); }},
        {"a link", [&] { ASSERT_EQ(0, ::symlink("spare", (dir / "docs").c_str())); }},
    };
    // Whole: a transfer file beside the target; a range: the target in place.
    for (const int32_t mode : {REVISION_MODE_UPDATE, REVISION_MODE_UPDATE_RANGE})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (mode == REVISION_MODE_UPDATE ? ", whole" : ", in place"));
        ::mkdir((dir / "docs").c_str(), 0755);
        ::mkdir((dir / "spare").c_str(), 0755);
        writeText(dir / "docs/a.txt", "checked");
        TransferLocation at = TransferLocation::resolve(handler, "/docs/a.txt", PathAccess::Write);
        at.pin(File(at.path()).getParent());
        handler.setUploadFolderCheckedHook([&] {
            ASSERT_EQ(0, ::rename((dir / "docs").c_str(), (dir / "docs.was").c_str()));
            c.swap();
        });
        File location;
        try {
            ResourceStream stream =
                handler.prepareStream("/docs/a.txt", nullptr, 0, false, "", at, mode, location);
            write(stream, "uploaded");
            handler.endStream(stream, false, true);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        handler.setUploadFolderCheckedHook(nullptr);
        EXPECT_EQ(readText(dir / "docs.was/a.txt"), "uploaded");
        EXPECT_EQ(namesIn(dir / "docs.was"), std::vector<std::string>{"a.txt"});
        EXPECT_TRUE(namesIn(dir / "docs").empty()) << namesIn(dir / "docs").size() << " entries in the other folder";
        std::filesystem::remove_all(dir / "docs");
        std::filesystem::remove_all(dir / "docs.was");
        std::filesystem::remove_all(dir / "spare");
    }
}

// A FIFO, a socket or a device is refused at once: downloaded, as the head
// of a kept revision, and as an upload's target, whole or resumed.
TEST_F(ResourceStreamTest, SpecialFilesAreRefusedAtOnce) {
    testing_support::runForked([&] {
        TempDir store;
        RevisionManager::getInstance()->setRevisionDirectory(store.path);
        const std::vector<testing_support::SpecialFile> special = testing_support::makeSpecialFiles(dir.path);
        ASSERT_EQ(special.size(), 3u);
        writeText(dir / "kept.txt", "old");
        std::string kept;
        RevisionManager::getInstance()->prepareRevision(nullptr, REVISION_MODE_REVISION, dir / "kept.txt", "u", kept);
        ASSERT_EQ(0, ::unlink((dir / "kept.txt").c_str()));
        ASSERT_EQ(0, ::mkfifo((dir / "kept.txt").c_str(), 0666));

        struct Case {
            std::string name;
            std::function<void()> work;
            std::string refusal;
        };
        std::vector<Case> cases{{"kept.txt", [&] { download("/kept.txt", 0, kept); }, "Resource cannot be read: "}};
        for (const auto& file : special) {
            const std::string path = "/" + file.name;
            const std::string canRead = file.kind == "device" ? "" : "Resource cannot be read: ";
            cases.push_back({file.name, [=] { download(path); }, canRead});
            cases.push_back({file.name, [=] { download(path, 0, "HEAD"); }, canRead});
            cases.push_back({file.name, [=] { upload(path, 0); }, "Resource cannot be opened: "});
            cases.push_back({file.name, [=] { upload(path, 4, REVISION_MODE_UPDATE_RANGE); }, "Resource cannot be opened: "});
        }
        for (const Case& c : cases) {
            const auto begun = std::chrono::steady_clock::now();
            const std::string failure = failureOf(c.work);
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << c.name;
            // A device on a file system mounted nodev is refused by the kernel itself.
            if (c.refusal.empty())
                EXPECT_EQ(failure.rfind("Resource cannot be ", 0), 0u) << c.name << ": " << failure;
            else
                EXPECT_EQ(failure, c.refusal + dir / c.name) << c.name;
        }
        EXPECT_EQ(namesIn(dir.path).size(), 4u);
    });
}

TEST_F(ResourceStreamTest, AWholeFileUploadReplacesTheTargetOnlyWhenCompleted) {
    const std::string old = randomBytes(70000);
    writeText(dir / "a.bin", old, 0640);
    ASSERT_EQ(0, ::chown((dir / "a.bin").c_str(), 12345, 23456));

    // Ended with a failure: the old content, byte for byte, and no stray file.
    ResourceStream failed = upload("/a.bin", 0);
    EXPECT_FALSE(failed.getTempPath().empty());
    write(failed, "partial new content");
    EXPECT_TRUE(readText(dir / "a.bin") == old);
    handler.endStream(failed, false, false);
    EXPECT_TRUE(readText(dir / "a.bin") == old);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"a.bin"});

    // Completed: the new content under the old owner, group and mode.
    ResourceStream done = upload("/a.bin", 0);
    write(done, "new ");
    write(done, "content");
    EXPECT_TRUE(readText(dir / "a.bin") == old) << "the target changed before the transfer ended";
    handler.endStream(done, false, true);
    EXPECT_EQ(readText(dir / "a.bin"), "new content");
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"a.bin"});
    struct stat after {};
    ASSERT_EQ(0, ::stat((dir / "a.bin").c_str(), &after));
    EXPECT_EQ(after.st_uid, 12345u);
    EXPECT_EQ(after.st_gid, 23456u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);

    // A new file appears only at the end.
    ResourceStream fresh = upload("/new.txt", 0, REVISION_MODE_ADD);
    write(fresh, "fresh");
    EXPECT_FALSE(testing_support::pathExists(dir / "new.txt"));
    handler.endStream(fresh, false, true);
    EXPECT_EQ(readText(dir / "new.txt"), "fresh");
}

// A replace that fails at the end is an error, and leaves no stray file.
TEST_F(ResourceStreamTest, AReplaceThatFailsAtTheEndIsReported) {
    writeText(dir / "a.bin", "old");
    ResourceStream stream = upload("/a.bin", 0);
    write(stream, "new");
    ASSERT_EQ(0, ::unlink((dir / "a.bin").c_str()));
    ASSERT_EQ(0, ::mkdir((dir / "a.bin").c_str(), 0755));
    writeText(dir / "a.bin/inside", "x");
    try {
        handler.endStream(stream, false, true);
        ADD_FAILURE() << "the replace was reported done";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error closing random access file: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(stream.getStorage(), ResourceStream::STORAGE_NONE);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(readText(dir / "a.bin/inside"), "x");
}

TEST_F(ResourceStreamTest, RangeUploadsWriteInPlace) {
    writeText(dir / "a.bin", std::string(2000, 'a'));
    ResourceStream resumed = upload("/a.bin", 1000, REVISION_MODE_UPDATE_RANGE);
    EXPECT_TRUE(resumed.getTempPath().empty());
    write(resumed, "BBB");
    handler.endStream(resumed, false, false);
    EXPECT_EQ(readText(dir / "a.bin"), std::string(1000, 'a') + "BBB" + std::string(997, 'a'));

    // A range mode from 0 starts the file over, in place, as it goes.
    ResourceStream first = upload("/a.bin", 0, REVISION_MODE_REVISION_RANGE);
    EXPECT_TRUE(first.getTempPath().empty());
    write(first, "xy");
    handler.endStream(first, false, true);
    EXPECT_EQ(readText(dir / "a.bin"), "xy");
}

// Replacing through a rename must not give the account more than writing in
// place would: a file it may not write stays as it was.
TEST_F(ResourceStreamTest, AnAccountReplacesOnlyWhatItMayWrite) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked([&] {
        ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0777));
        writeText(dir / "roots.txt", "root's", 0644);
        writeText(dir / "hers.txt", "hers", 0600);
        const struct passwd* alice = ::getpwnam("vtest_alice");
        ASSERT_EQ(0, ::chown((dir / "hers.txt").c_str(), alice->pw_uid, alice->pw_gid));
        // Where no file can be made beside the target, the upload writes in place.
        TempDir closed;
        writeText(closed / "kept.txt", "kept", 0644);
        ASSERT_EQ(0, ::chown((closed / "kept.txt").c_str(), alice->pw_uid, alice->pw_gid));
        ASSERT_EQ(0, ::chmod(closed.path.c_str(), 0755));
        FileResourceHandler closedHandler(closed.path, FileResourceHandler::THUMBNAILS_NONE);
        User account("vtest_alice", "Alice-Pass-1", "", false);
        ASSERT_TRUE(account.isAuthenticated());
        account.impersonateChecked();

        EXPECT_EQ(failureOf([&] { upload("/roots.txt", 0); }), "Resource cannot be opened: " + dir / "roots.txt");
        ResourceStream mine = upload("/hers.txt", 0);
        write(mine, "hers, new");
        handler.endStream(mine, false, true);
        ResourceStream added = upload("/added.txt", 0);
        write(added, "added");
        handler.endStream(added, false, true);
        File location;
        ResourceStream inPlace = closedHandler.prepareStream("/kept.txt", nullptr, 0, false, "", {},
                                                             REVISION_MODE_UPDATE, location);
        EXPECT_TRUE(inPlace.getTempPath().empty());
        write(inPlace, "replaced");
        closedHandler.endStream(inPlace, false, true);
        account.revertIdentity();
        EXPECT_EQ(readText(closed / "kept.txt"), "replaced");

        EXPECT_EQ(readText(dir / "roots.txt"), "root's");
        EXPECT_EQ(readText(dir / "hers.txt"), "hers, new");
        struct stat status {};
        ASSERT_EQ(0, ::stat((dir / "hers.txt").c_str(), &status));
        EXPECT_EQ(status.st_uid, alice->pw_uid);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        ASSERT_EQ(0, ::stat((dir / "added.txt").c_str(), &status));
        EXPECT_EQ(status.st_uid, alice->pw_uid);
        EXPECT_EQ(namesIn(dir.path).size(), 3u);
    });
}

// A link in the share that the command confined is re-pointed before the
// upload opens it: what it leads to then is confined again, and a file
// outside the share is neither written nor made; one inside is written.
TEST_F(ResourceStreamTest, AnUploadThroughALinkRepointedAfterItsCommandStaysInTheShare) {
    TempDir outside;
    ::mkdir((dir / "docs").c_str(), 0755);
    const struct {
        const char* name;
        std::string leadsTo;
        std::string writes;  // the file written, relative to the share; none when refused
    } cases[] = {
        {"a file outside", outside / "secret.txt", ""},
        {"a new file outside", outside / "new.txt", ""},
        {"outside, relative", "../../../" + outside.path.substr(1) + "/secret.txt", ""},
        {"a link leading outside", "hop", ""},
        {"through a folder link outside", "out/secret.txt", ""},
        {"another file inside", "other.txt", "docs/other.txt"},
        {"a new file inside", "fresh.txt", "docs/fresh.txt"},
    };
    // Whole from 0 and resumed: both write a link's file in place.
    for (const int64_t start : {int64_t{0}, int64_t{3}})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (start == 0 ? ", whole" : ", resumed"));
        writeText(outside / "secret.txt", "secret");
        writeText(dir / "docs/inside.txt", "inside");
        writeText(dir / "docs/other.txt", "other");
        ASSERT_EQ(0, ::symlink((outside / "secret.txt").c_str(), (dir / "docs/hop").c_str()));
        ASSERT_EQ(0, ::symlink(outside.path.c_str(), (dir / "docs/out").c_str()));
        ASSERT_EQ(0, ::symlink("inside.txt", (dir / "docs/link.txt").c_str()));
        TransferLocation at = TransferLocation::resolve(handler, "/docs/link.txt", PathAccess::Write);
        at.pin(File(at.path()).getParent());
        ASSERT_EQ(0, ::unlink((dir / "docs/link.txt").c_str()));
        ASSERT_EQ(0, ::symlink(c.leadsTo.c_str(), (dir / "docs/link.txt").c_str()));
        File location;
        std::string failure;
        try {
            ResourceStream stream = handler.prepareStream("/docs/link.txt", nullptr, start, false, "", at,
                                                          start == 0 ? REVISION_MODE_UPDATE : REVISION_MODE_UPDATE_RANGE,
                                                          location);
            write(stream, "new");
            handler.endStream(stream, false, true);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(readText(outside / "secret.txt"), "secret");
        EXPECT_FALSE(testing_support::pathExists(outside / "new.txt"));
        EXPECT_EQ(namesIn(outside.path).size(), 1u);
        EXPECT_EQ(readText(dir / "docs/inside.txt"), "inside");
        if (c.writes.empty()) {
            EXPECT_EQ(failure, "Resource cannot be opened: " + dir / "docs/link.txt");
        } else if (start == 0 || c.writes != "docs/fresh.txt") {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(readText(dir / c.writes), start == 0 ? "new" : c.writes == "docs/other.txt" ? "othnew" : "");
        }
        std::filesystem::remove_all(dir / "docs");
        ::mkdir((dir / "docs").c_str(), 0755);
        ::unlink((outside / "new.txt").c_str());
    }
}

// The account swaps the target it may not write (the process's, 0755) and
// a file of its own in a tight loop while it uploads to the target's name.
// Whatever name the upload met, the file it writes has the owner, group and
// mode of a file the account itself may write; one it refuses leaves both
// files as they were, and a new file is the account's own.
TEST_F(ResourceStreamTest, AnUploadRacingASwapNeverTakesAnotherOwner) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked([&] {
        const struct passwd* alice = ::getpwnam("vtest_alice");
        const uid_t aliceUid = alice->pw_uid;
        const gid_t aliceGid = alice->pw_gid;
        ASSERT_EQ(0, ::chmod(dir.path.c_str(), 0755));
        const std::string drop = dir / "drop";
        ASSERT_EQ(0, ::mkdir(drop.c_str(), 0755));
        ASSERT_EQ(0, ::chown(drop.c_str(), aliceUid, aliceGid));
        const std::string target = drop + "/target.sh";
        const std::string decoy = drop + "/decoy.sh";
        const std::string rootContent = "#!/bin/sh\necho root\n";
        User account("vtest_alice", "Alice-Pass-1", "", false);
        ASSERT_TRUE(account.isAuthenticated());

        // The swapper runs while an upload runs, and holds still between them.
        std::mutex lock;
        std::condition_variable changed;
        bool swapping = false;
        bool idle = true;
        bool quit = false;
        std::thread swapper([&] {
            std::unique_lock<std::mutex> held(lock);
            for (int round = 0; round < 10000 && !quit; ++round) {
                changed.wait_for(held, std::chrono::seconds(20), [&] { return swapping || quit; });
                if (quit || !swapping) break;
                idle = false;
                held.unlock();
                for (int swap = 0; swap < 10000000; ++swap) {
                    ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
                    if (swap % 64 == 0) {
                        std::lock_guard<std::mutex> check(lock);
                        if (!swapping) break;
                    }
                }
                held.lock();
                idle = true;
                changed.notify_all();
            }
        });
        const auto swapWhile = [&](const std::function<void()>& work) {
            {
                std::lock_guard<std::mutex> held(lock);
                swapping = true;
            }
            changed.notify_all();
            work();
            std::unique_lock<std::mutex> held(lock);
            swapping = false;
            ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(20), [&] { return idle; }));
        };
        struct Seen {
            std::string content;
            struct stat status;
        };
        const auto look = [&](const std::string& path) {
            Seen seen{readText(path), {}};
            EXPECT_EQ(0, ::lstat(path.c_str(), &seen.status)) << path;
            return seen;
        };

        int refused = 0;
        int attempts = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (; attempts < 200 && std::chrono::steady_clock::now() < until; ++attempts) {
            SCOPED_TRACE("attempt " + std::to_string(attempts));
            ::unlink(target.c_str());
            ::unlink(decoy.c_str());
            writeText(target, rootContent, 0755);
            ASSERT_EQ(0, ::chmod(target.c_str(), 0755));
            writeText(decoy, "decoy", 0640);
            ASSERT_EQ(0, ::chown(decoy.c_str(), aliceUid, aliceGid));
            const std::string uploaded = "uploaded " + std::to_string(attempts);
            bool done = false;
            swapWhile([&] {
                account.impersonateChecked();
                try {
                    ResourceStream stream = upload("/drop/target.sh", 0, REVISION_MODE_UPDATE);
                    write(stream, uploaded);
                    handler.endStream(stream, false, true);
                    done = true;
                } catch (const std::exception&) {
                }
                account.revertIdentity();
            });
            std::vector<std::string> names = namesIn(drop);
            std::sort(names.begin(), names.end());
            ASSERT_EQ(names, (std::vector<std::string>{"decoy.sh", "target.sh"})) << "a transfer file was left";
            const Seen files[] = {look(target), look(decoy)};
            for (const Seen& file : files) {
                if (file.status.st_uid == 0) {
                    EXPECT_EQ(file.content, rootContent) << "the process's file was written";
                    EXPECT_EQ(file.status.st_mode & 07777, 0755u);
                }
                if (file.content == uploaded) {
                    EXPECT_EQ(file.status.st_uid, aliceUid) << "the upload took another owner";
                    EXPECT_EQ(file.status.st_gid, aliceGid);
                    EXPECT_EQ(file.status.st_mode & 07777, 0640u);
                }
            }
            if (!done) {
                ++refused;
                std::vector<std::string> contents{files[0].content, files[1].content};
                std::sort(contents.begin(), contents.end());
                std::vector<std::string> before{rootContent, "decoy"};
                std::sort(before.begin(), before.end());
                EXPECT_EQ(contents, before) << "a refused upload changed a file";
            } else {
                EXPECT_TRUE(files[0].content == uploaded || files[1].content == uploaded);
            }
            if (::testing::Test::HasFailure()) break;
        }
        {
            std::lock_guard<std::mutex> held(lock);
            quit = true;
        }
        changed.notify_all();
        swapper.join();
        EXPECT_GT(attempts, 0);

        // With no target the upload makes the account's own file, as its umask has it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        account.impersonateChecked();
        ResourceStream fresh = upload("/drop/fresh.txt", 0, REVISION_MODE_ADD);
        write(fresh, "fresh");
        handler.endStream(fresh, false, true);
        account.revertIdentity();
        const Seen made = look(drop + "/fresh.txt");
        EXPECT_EQ(made.content, "fresh");
        EXPECT_EQ(made.status.st_uid, aliceUid);
        EXPECT_EQ(made.status.st_mode & 07777, 0666u & ~mask);
        std::cout << attempts << " attempts, " << refused << " refused" << std::endl;
    });
}

// The stream of a fetched copy (a media item's) removes the copy when it
// ends, whatever it was read into.
TEST_F(ResourceStreamTest, ATemporaryTransferFileGoesWithItsStream) {
    const std::string fetched = dir / "fetched";
    writeText(fetched, "media");
    ResourceStream fromFile(ResourceStream::STORAGE_FILE, fetched, new std::ifstream(fetched), 0);
    handler.endStream(fromFile, true, true);
    EXPECT_FALSE(testing_support::pathExists(fetched));

    writeText(fetched, "media");
    ResourceStream inMemory(ResourceStream::STORAGE_MEMORY, fetched, new std::istringstream("thumb"), 5);
    handler.endStream(inMemory, true, true);
    EXPECT_FALSE(testing_support::pathExists(fetched));
}

std::vector<Share> mediaShares() { return {Share("Media", "upnp://", ResourceType::UPNP)}; }

// A media item is fetched through the UPnP client before it streams; with
// no such server the client's refusal reaches the caller.
TEST_F(ResourceStreamTest, AMediaItemOfAnUnknownServerIsRefused) {
    resource_test::FixedShares shares(mediaShares());
    shares.generateShares();
    FileResourceHandler media(&shares, FileResourceHandler::THUMBNAILS_NONE);
    File location;
    try {
        media.prepareStream("/Media/Nobody/item1", nullptr, 0, true, "", {}, 0, location);
        ADD_FAILURE() << "a stream was opened";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid UPnP path root: Nobody");
    }
}

// One media server with one item, played by the ContentDirectory peer.
std::string mediaServer(const std::string& song) {
    const std::string description =
        "<?xml version=\\\"1.0\\\"?><root xmlns=\\\"urn:schemas-upnp-org:device-1-0\\\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Peer Server</friendlyName>"
        "<UDN>uuid:peer-1</UDN><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><serviceId>cds</serviceId>"
        "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL></service></serviceList></device></root>";
    const std::string scpd =
        "<?xml version=\\\"1.0\\\"?><scpd><actionList><action><name>Browse</name></action></actionList></scpd>";
    return "{\"description\":\"" + description + "\",\"scpd\":\"" + scpd +
           "\",\"metadata\":true,\"searchcaps\":\"\",\"cap\":300,\"objects\":["
           "{\"id\":\"c1\",\"parentID\":\"0\",\"title\":\"MUSIC\",\"container\":true},"
           "{\"id\":\"song\",\"parentID\":\"c1\",\"title\":\"song\",\"container\":false,"
           "\"res\":\"{BASE}/media/song\",\"size\":\"" + std::to_string(song.size()) + "\"}],"
           "\"media\":{\"/media/song\":{\"body\":\"" + song + "\"}}}";
}

// A media item is fetched into a temporary file, streamed from its start
// offset, and the file goes with the stream.
TEST_F(ResourceStreamTest, AMediaItemIsFetchedStreamedAndItsCopyRemoved) {
    upnp_test::inVethNamespace([&] {
        upnp_test::PeerNamespace ns;
        ASSERT_TRUE(ns.ready);
        const std::string song(5000, 's');
        writeText(dir / "peer.json", mediaServer(song));
        upnp_test::Process peer(ns.command({"python3", std::string(PROJECT_SOURCE_DIR) + "/upnp/tests/peer/cds_peer.py",
                                            "--host", upnp_test::kPeerAddress, "--config", dir / "peer.json",
                                            "--record", dir / "peer.jsonl"}));
        int port = 0;
        std::sscanf(peer.firstLine().c_str(), "PORT %d", &port);
        ASSERT_GT(port, 0);
        UPNPLayer* layer = new UPNPLayer(nullptr);  // lives until the child ends
        UPNPManager::getInstance()->initialize(layer);
        layer->rootDeviceFound(URL("http://" + std::string(upnp_test::kPeerAddress) + ":" + std::to_string(port) +
                                   "/desc.xml"),
                               boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(upnp_test::kPeerAddress), 1900),
                               {{"USN", "uuid:peer-1::upnp:rootdevice"}, {"CACHE-CONTROL", "max-age=1800"}});

        resource_test::FixedShares shares(mediaShares());
        shares.generateShares();
        FileResourceHandler media(&shares, FileResourceHandler::THUMBNAILS_NONE);
        File location;
        ResourceStream stream = media.prepareStream("/Media/Peer Server/c1/song", nullptr, 1000, true, "", {}, 0,
                                                    location);
        const std::string copy = stream.getTempPath();
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(location.getPath(), copy);
        EXPECT_EQ(readText(copy), song);
        std::vector<char> buffer(4000);
        EXPECT_EQ(media.streamBlock(stream, buffer.data(), 4000, true), 4000);
        media.endStream(stream, true, true);
        EXPECT_FALSE(testing_support::pathExists(copy));
        // The manager's status notifications end before the child does.
        UPNPManager::getInstance()->shutdown();
    }, 120);
}

}  // namespace
}  // namespace tov_shared
