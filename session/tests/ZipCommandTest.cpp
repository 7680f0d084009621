// A folder zip ordered by GET_RESOURCE: the command answers OK_DATA without
// walking the zip paths; the transfer walks them on its own thread. The
// share holds a ladder of folder links (L0..L24, each with a and b leading
// to the next): the reply comes at once and the archive holds the one file
// at the ladder's end. Runs through the device's session manager with its
// real socket pool and spooler, against the service double's data host on
// loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/InstalledInstance.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "data/CompressSpooledData.h"
#include "session/commands/CmdGetResource.h"
#include "session/tests/SessionFixture.h"
#include "session/tests/SessionTestSupport.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {
namespace {

using session_test::Captured;
using session_test::DataConnection;

TEST(ZipCommand, ALadderOfFolderLinksIsAnsweredAtOnceAndPackedOnce) {
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    testing_support::runForked(
        [] {
            session_test::SessionFixture fixture("{}");
            User& alice = fixture.alice;
            const std::string share = fixture.dir.file("share");
            const int rungs = 25;
            for (int i = 0; i <= rungs; ++i)
                std::filesystem::create_directories(share + "/L" + std::to_string(i));
            for (int i = 0; i < rungs; ++i)
                for (const char* name : {"/a", "/b"})
                    ASSERT_EQ(::symlink(("../L" + std::to_string(i + 1)).c_str(),
                                        (share + "/L" + std::to_string(i) + name).c_str()),
                              0);
            testing_support::writeText(share + "/L25/end.txt", "end");
            ASSERT_EQ(::chown(share.c_str(), alice.getUid(), alice.getGid()), 0);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(share))
                ASSERT_EQ(::lchown(entry.path().c_str(), alice.getUid(), alice.getGid()), 0) << entry.path();

            CompressSpooledData gate;
            const InstalledInstance<CompressSpooledData>::Scope installed(gate);
            FileResourceHandler resources(share, FileResourceHandler::THUMBNAILS_NONE);
            session_test::ResourceDevice device(&resources);
            {
                session_test::DeviceSession run(fixture, &device, "Ladder device");
                Captured<CmdGetResource> get(run.session.get(),
                                             Command::fromJSON(R"({"requestID": 9, "cmd": "GET_RESOURCE", )"
                                                               R"("resourceParams": {"listPath": ["/L0"]}})"));
                session_test::executeAs(alice, get);
                ASSERT_EQ(get.replies.size(), 1u);
                EXPECT_EQ(get.replies[0].getStatus().getName(), "OK_DATA");
                DataConnection seen;
                EXPECT_TRUE(run.waitForConnection(1, seen));
                ASSERT_EQ(seen.zip.size(), 1u);
                EXPECT_TRUE(std::regex_match(seen.zip[0], std::regex("L0/([ab]/){25}end\\.txt 3"))) << seen.zip[0];
                EXPECT_EQ(seen.states.empty() ? "" : seen.states.back(), "END");
            }
            gate.stop();
        },
        120);
}

}  // namespace
}  // namespace tov_shared
