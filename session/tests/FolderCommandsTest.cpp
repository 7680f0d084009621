// ADD_DIRECTORY and UPDATE_RESOURCE_META through the service double's
// control listener, in a network namespace of their own, as vtest_alice:
// folders made as hers, names that are not one entry's name refused, a
// rename that would replace an entry refused, a rename that carries the
// history and writes the revision index before the reply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tests/TestSupport.h"
#include "revision/RevisionManager.h"
#include "session/commands/CmdAddDirectory.h"
#include "session/commands/CmdUpdateResource.h"
#include "session/commands/CommandParser.h"
#include "session/Session.h"
#include "session/tests/ControlWorld.h"

using namespace tov_shared;
using namespace tov_shared::session_test;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::writeText;

namespace {

// Gives one step of a control script. Path and name are pasted into the JSON as they are, without
// escaping, so a caller must not pass quotes or backslashes.
std::string addDirectory(int64_t id, const std::string& path, const std::string& name) {
    return command(id, "ADD_DIRECTORY",
                   R"("addDirectoryParams": {"path": ")" + path + R"(", "name": ")" + name + R"("})");
}

// The entry is looked up by "name" under the fixed parent "/", and the wanted name travels in
// "nameDisplay". The text comes without outer braces, so that both command() and the hand-built
// request of the in-process test can place it beside their other fields.
std::string renameParams(const std::string& name, const std::string& newName) {
    return R"("updateResourceMetaParams": {"pathParent": "/", "info": {"name": ")" + name +
           R"(", "nameDisplay": ")" + newName + R"("}})";
}

std::string rename(int64_t id, const std::string& name, const std::string& newName) {
    return command(id, "UPDATE_RESOURCE_META", renameParams(name, newName));
}

// The replies in order, each checked for its parts.
void expectReplies(const World& world, const std::vector<std::vector<std::string>>& expected) {
    const std::vector<std::string> replies = world.records("reply");
    // The count is checked first because the loop indexes replies by the expected list. A failed
    // ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_EQ(replies.size(), expected.size()) << world.peer.controlLog();
    // Parts are matched as substrings, so fields may come in any order between them. Inside one
    // part the order and spacing count: "responseID":1,"rsp":"OK" must stand exactly so, and its
    // closing quote keeps a status such as OK_DATA from matching.
    for (size_t i = 0; i < expected.size(); ++i)
        for (const std::string& part : expected[i])
            EXPECT_NE(replies[i].find(part), std::string::npos) << part << " in " << replies[i];
}

TEST(FolderCommands, FoldersAreTheAccountsAndNamesMustNameOneEntry) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        TempDir content;
        const struct passwd* alice = ::getpwnam("vtest_alice");
        // The test process made the folder, but the commands act as vtest_alice, who must be able
        // to create entries in it. Changing the owner needs a privileged process.
        ASSERT_EQ(0, ::chown(content.path.c_str(), alice->pw_uid, alice->pw_gid));
        ASSERT_EQ(0, ::chmod(content.path.c_str(), 0755));
        World world(true, content.path);
        // The order matters: request 1 makes "made", which request 3 then uses as parent and
        // request 4 collides with. A reply step follows each command.
        ASSERT_TRUE(world.script(R"({"line": "ok"}, )" + addDirectory(1, "/", "made") + R"(, {"reply": 20}, )" +
                                 addDirectory(2, "/", "a/b") + R"(, {"reply": 20}, )" +
                                 addDirectory(3, "/made", "..") + R"(, {"reply": 20}, )" +
                                 addDirectory(4, "/", "made") + R"(, {"reply": 20}, )" +
                                 addDirectory(5, "/none", "x") + R"(, {"reply": 20})"));
        ASSERT_TRUE(world.open());
        // All five replies must be in before the disk is looked at; otherwise the checks below
        // could run ahead of the commands.
        ASSERT_TRUE(world.waitFor("reply", 5)) << world.peer.controlLog();
        // A name with a slash and the name ".." are refused as names, an existing folder has its
        // own error type, and a missing parent comes back as a general file error with the
        // failure's text.
        expectReplies(world, {{R"("responseID":1,"rsp":"OK")", "getAddDirectoryResult", R"("name":"made")"},
                              {R"("responseID":2,"rsp":"EXCEPTION")", "ERROR_TYPE_ILLEGAL_NAME"},
                              {R"("responseID":3,"rsp":"EXCEPTION")", "ERROR_TYPE_ILLEGAL_NAME"},
                              {R"("responseID":4,"rsp":"EXCEPTION")", "ERROR_TYPE_FOLDER_ALREADY_EXIST"},
                              {R"("responseID":5,"rsp":"EXCEPTION")", "ERROR_TYPE_GENERAL_FILE_ERROR", "FileSystemGeneral",
                               "Error while creating directory: "}});
        struct stat made {};
        ASSERT_EQ(0, ::stat((content / "made").c_str(), &made));
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        // The owner shows whose identity made the folder: without the switch to the account it
        // would belong to the test process.
        EXPECT_EQ(made.st_uid, alice->pw_uid);
        // A refusal leaves nothing half made: "a/b" did not create "a", and the request below
        // "/none" did not create its missing parent.
        EXPECT_FALSE(pathExists(content / "a"));
        EXPECT_FALSE(pathExists(content / "none"));
    });
}

TEST(FolderCommands, ARenameKeepsTheHistoryAndNeverReplacesAnEntry) {
    if (!fixtureUsers()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    inVethNamespace([] {
        TempDir content;
        TempDir revisions;
        RevisionManager& store = *RevisionManager::getInstance();
        // The revision store is one instance for the process, so it is pointed at the temporary
        // folder before anything is kept, and set back at the end of the test.
        store.setRevisionDirectory(revisions.path);
        const struct passwd* alice = ::getpwnam("vtest_alice");
        ASSERT_EQ(0, ::chown(content.path.c_str(), alice->pw_uid, alice->pw_gid));
        ASSERT_EQ(0, ::chmod(content.path.c_str(), 0755));
        for (const char* name : {"old.txt", "taken.txt"}) {
            // Each file contains its own name, so after the renames the content tells which file
            // now sits at a path.
            writeText(content / name, name, 0644);
            ASSERT_EQ(0, ::chown((content / name).c_str(), alice->pw_uid, alice->pw_gid));
        }
        std::string kept;
        // Keeps one revision of old.txt and receives its name in kept; reply 3 must list that name
        // under the new path.
        store.prepareRevision(nullptr, REVISION_MODE_REVISION, content / "old.txt", "", kept);
        // Keeping the revision has already written the index, which the successful unlink
        // confirms. With it gone, an index found later can only have been written after this
        // point.
        ASSERT_EQ(0, ::unlink((revisions / RevisionManager::INDEX_FILE).c_str()));

        World world(true, content.path);
        // The requests build on each other: 1 is refused and so leaves old.txt for 2, which makes
        // the new.txt that 3 lists and 5 tries to move. Request 4 names a source that does not
        // exist.
        ASSERT_TRUE(world.script(
            R"({"line": "ok"}, )" + rename(1, "old.txt", "taken.txt") + R"(, {"reply": 20}, )" +
            rename(2, "old.txt", "new.txt") + R"(, {"reply": 20}, )" +
            command(3, "GET_REVISION_LIST", R"("revisionListParams": {"path": "/new.txt"})") +
            R"(, {"reply": 20}, )" + rename(4, "gone.txt", "other.txt") + R"(, {"reply": 20}, )" +
            rename(5, "new.txt", "../up.txt") + R"(, {"reply": 20})"));
        ASSERT_TRUE(world.open());
        ASSERT_TRUE(world.waitFor("reply", 5)) << world.peer.controlLog();
        expectReplies(world, {{R"("responseID":1,"rsp":"EXCEPTION")", "ERROR_TYPE_FILE_ALREADY_EXIST"},
                              {R"("responseID":2,"rsp":"OK")", "updateResourceMetaResult", R"("name":"new.txt")"},
                              {R"("responseID":3,"rsp":"OK")", "HEAD", kept},
                              {R"("responseID":4,"rsp":"EXCEPTION")", "ERROR_TYPE_GENERAL_FILE_ERROR", "FileSystemGeneral",
                               "Error while renaming file/folder: "},
                              {R"("responseID":5,"rsp":"EXCEPTION")", "ERROR_TYPE_ILLEGAL_NAME"}});
        // The refused rename left the target's content alone, and the accepted one moved the file
        // whole: new.txt holds the text "old.txt".
        EXPECT_EQ(readAll(content / "taken.txt"), "taken.txt");
        EXPECT_EQ(readAll(content / "new.txt"), "old.txt");
        // The index was written for the rename, with the history's new path.
        const std::string index = readAll(revisions / RevisionManager::INDEX_FILE);
        // The slash binds tighter than the plus, so this searches for "path=" followed by the full
        // path of new.txt. The next check makes sure the history was moved and not copied: no
        // trace of the old name may remain.
        EXPECT_NE(index.find("path=" + content / "new.txt"), std::string::npos) << index;
        EXPECT_EQ(index.find("old.txt"), std::string::npos) << index;
        store.setRevisionDirectory("");
    });
}

// In process: the index is written by a rename that succeeds, even
// without histories, and not by one that is refused.
TEST(FolderCommands, OnlyASuccessfulRenameWritesTheIndex) {
    TempDir content;
    TempDir revisions;
    RevisionManager& store = *RevisionManager::getInstance();
    store.setRevisionDirectory(revisions.path);
    writeText(content / "a.txt", "a");
    writeText(content / "b.txt", "b");
    // The handler serves the temporary folder as its root, so "/" in the rename parameters means
    // content itself.
    FileResourceHandler resources(content.path, FileResourceHandler::THUMBNAILS_NONE);
    ResourceDevice device(&resources);
    DeviceSettings settings(nullptr);
    settings.setProductionListener(&device);
    // The session gets neither a session manager nor a socket pool, since the handler is run
    // directly and its answers are read from the Captured wrapper.
    const auto session = std::make_shared<Session>(SessionParams(), &settings, nullptr, nullptr);
    const std::string index = revisions / RevisionManager::INDEX_FILE;

    // Runs one rename to its end and hands the handler back, because the captured errors and
    // replies live in it.
    const auto run = [&](int64_t id, const std::string& name, const std::string& newName) {
        const std::string json =
            R"({"requestID": )" + std::to_string(id) + R"(, "cmd": "UPDATE_RESOURCE_META", )" +
            renameParams(name, newName) + "}";
        auto handler = std::make_unique<Captured<CmdUpdateResource>>(session.get(), Command::fromJSON(json));
        handler->execute();
        return handler;
    };
    // The refused rename has to come first: the revision folder is still empty, so a missing index
    // afterwards proves that the refusal wrote none. After a success this could no longer be told.
    const auto first = run(1, "a.txt", "b.txt");
    ASSERT_EQ(first->errors.size(), 1u);
    EXPECT_EQ(first->errors[0].getErrorType().getName(), "ERROR_TYPE_FILE_ALREADY_EXIST");
    EXPECT_FALSE(pathExists(index));

    const auto second = run(2, "a.txt", "c.txt");
    ASSERT_EQ(second->replies.size(), 1u);
    EXPECT_EQ(second->replies[0].getStatus().getName(), "OK");
    // No revision was kept in this test, so the index comes from the rename alone.
    EXPECT_TRUE(pathExists(index));
    EXPECT_EQ(readAll(content / "c.txt"), "a");
    store.setRevisionDirectory("");
}

TEST(FolderCommands, TheDispatcherBuildsBoth) {
    // Neither command carries parameters and no session is passed, so the choice of handler class
    // rests on "cmd" alone. The casts check the concrete type that was built.
    const Command add = Command::fromJSON(R"({"requestID": 1, "cmd": "ADD_DIRECTORY"})");
    const Command update = Command::fromJSON(R"({"requestID": 2, "cmd": "UPDATE_RESOURCE_META"})");
    EXPECT_NE(dynamic_cast<CmdAddDirectory*>(parseCommand(nullptr, add).get()), nullptr);
    EXPECT_NE(dynamic_cast<CmdUpdateResource*>(parseCommand(nullptr, update).get()), nullptr);
}

}  // namespace
