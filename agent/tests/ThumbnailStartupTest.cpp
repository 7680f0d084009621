// The thumbnail types and the thumbnail cache at the agent's start-up and
// shutdown: the extension list, and as a process from a temporary
// installation (in a network namespace of its own) a seeded index loaded,
// purged and written back when SIGTERM ends the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "agent/StartupRoutines.h"
#include "agent/tests/AgentProcess.h"
#include "thumbs/Thumbnails.h"

using namespace agent_test;
using std::chrono::seconds;

namespace {

// Checks the thumbnail code at two levels: one test calls the type registration directly in the
// test process, the other runs a whole agent against an index and thumbnail files written
// beforehand. The second test depends on order: seed the folder, start the agent, wait until its
// start-up output is there, inspect the folder, then send SIGTERM and read the index the agent
// leaves behind. Four fixed names stand for the cases an entry or a file can be in.
const seconds START_TIMEOUT(30);
const seconds EXIT_TIMEOUT(30);
const char* const FRESH = "0f1e2d3c-4b5a-4697-8877-665544332211";
const char* const OLD = "11111111-2222-4333-8444-555555555555";
const char* const GONE = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";
const char* const STRAY = "99999999-8888-4777-a666-555555555555";

// Both times are passed in seconds, but modified is written in milliseconds: an mtime of
// 1600000000 becomes 1600000000000. The size is fixed at 5, matching the five bytes "12345" of the
// source photo.
std::string section(int n, const std::string& path, const std::string& name, int64_t lastUsed,
                    int64_t mtime) {
    return "[thumb-" + std::to_string(n) + "]\npath=" + path + "\nwidth=160\nheight=120\nbestfit=true\nname=" +
           name + "\nlastused=" + std::to_string(lastUsed) + "\ncreated=" + std::to_string(lastUsed) +
           "\nsize=5\nmodified=" + std::to_string(mtime * 1000) + "\n";
}

}  // namespace

TEST(ThumbnailStartup, RegisterThumbnailTypesAppendsTheTenExtensionsInOrder) {
    std::vector<std::string> saved;
    // The list is shared by the whole process, so it is emptied here and swapped back before the
    // check, leaving other tests the list they had.
    saved.swap(tov_shared::Thumbnails::list);
    tov_shared::registerThumbnailTypes();
    const std::vector<std::string> registered = tov_shared::Thumbnails::list;
    saved.swap(tov_shared::Thumbnails::list);
    EXPECT_EQ(registered, (std::vector<std::string>{"bmp", "bmp2", "bmp3", "jng", "jpg", "jpeg", "png", "tif",
                                                    "tiff", "gif"}));
}

TEST(ThumbnailStartup, SeededIndexIsLoadedPurgedAndWrittenBackAtSigterm) {
    AgentInstall install;
    const std::string folder = install.path(".vessolin/thumbnails");
    std::filesystem::create_directories(folder);
    const std::string source = install.path("photo.jpg");
    writeText(source, "12345");
    const int64_t mtime = 1600000000;
    // The file's time must equal the one given to section(), so that the first entry still
    // describes its source.
    boost::filesystem::last_write_time(source, static_cast<std::time_t>(mtime));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    writeText(folder + "/thumbs.ini",
              section(1, source, FRESH, now - 3600, mtime) +
                  section(2, install.path("old.jpg"), OLD, now - 31 * 86400, mtime) +
                  section(3, install.path("gone.jpg"), GONE, now, mtime));
    // GONE gets no file although its section is recent, and STRAY gets a file but no section. Only
    // FRESH and OLD have both, which gives the two loaded references expected below.
    for (const char* name : {FRESH, OLD, STRAY}) writeText(folder + "/" + name, "thumb");

    AgentProcess agent(install, {"update=false", "detached=false"});
    // Until the handler is installed, SIGTERM would kill the process by default and no exit status
    // of 0 could follow.
    ASSERT_TRUE(agent.waitForHandler(SIGTERM, START_TIMEOUT)) << agent.output();
    ASSERT_TRUE(agent.waitForText(" key(s)", START_TIMEOUT)) << agent.output();
    const std::string started = agent.output();
    EXPECT_NE(started.find("Reading thumbnail cache configuration: " + folder + "/thumbs.ini"), std::string::npos)
        << started;
    EXPECT_NE(started.find("Loaded 2 thumbnail references into cache"), std::string::npos) << started;
    EXPECT_NE(started.find("Thumbnail cache purge found 1 old thumbnail(s) to remove"), std::string::npos)
        << started;
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + OLD));
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + STRAY));
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + FRESH));

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    const int status = agent.waitExit(EXIT_TIMEOUT);
    ASSERT_NE(status, -1) << agent.output();
    EXPECT_EQ(exitStatusOf(status), 0) << agent.output();

    // Saved first, before the unmount and the lock's release.
    const std::string out = agent.output();
    // Offsets in the output stand for order in time; searching from the end compares the last
    // save.
    const size_t written = out.rfind("Writing thumbnail cache configuration, path: " + folder + "/thumbs.ini");
    const size_t unmount = out.rfind("Unmounting any mounted devices");
    ASSERT_NE(written, std::string::npos) << out;
    EXPECT_LT(written, unmount) << out;
    EXPECT_LT(written, out.find("Exclusive file lock released")) << out;

    const std::string index = readText(folder + "/thumbs.ini");
    EXPECT_NE(index.find("[thumb-1]\npath=" + source + "\n"), std::string::npos) << index;
    EXPECT_NE(index.find("name=" + std::string(FRESH)), std::string::npos) << index;
    EXPECT_NE(index.find("modified=" + std::to_string(mtime * 1000)), std::string::npos) << index;
    // Only FRESH should survive, so a second section would mean a dropped entry was written back.
    EXPECT_EQ(index.find("[thumb-2]"), std::string::npos) << index;
}
