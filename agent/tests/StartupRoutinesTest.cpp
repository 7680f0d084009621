// Start-up routines on real files, folders and mounts: the search-path
// prepend, the installed version, the scripts' executable bit and the
// unmount of what is left below a mount folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/StartupRoutines.h"
#include "agent/tests/ServiceTestSupport.h"
#include "common/FileTools.h"
#include "common/tests/ForkedTest.h"

using namespace agent_test;
using tov_shared::testing_support::runForked;

namespace {

// One row: the variable's value before the call and the whole value expected after it. A null
// `before` and an empty one are separate starting states.
struct PrependCase {
    const char* name;
    const char* before;  // null: unset
    const char* after;
};

class PrependEnvironmentPathTest : public ::testing::TestWithParam<PrependCase> {};

// Calls the prepend a single time per row and compares the complete value, so a stray separator or
// a repeated folder fails the row.
TEST_P(PrependEnvironmentPathTest, PutsTheFolderFirstOnce) {
    // A variable of this test alone, so nothing else in the process sees it.
    const std::string name = "VESSOLIN_TEST_PATH_" + std::to_string(::getpid());
    if (GetParam().before) ::setenv(name.c_str(), GetParam().before, 1);
    else ::unsetenv(name.c_str());
    tov_shared::prependEnvironmentPath(name, "/opt/conv");
    const char* value = std::getenv(name.c_str());
    // Fatal on purpose: building a std::string from a null pointer is undefined, so the comparison
    // below must not be reached.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), GetParam().after);
    ::unsetenv(name.c_str());
}

// Unset and Empty both expect the folder alone: a trailing colon would leave an empty element,
// which a search path reads as the current folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrependEnvironmentPathTest,
    ::testing::Values(PrependCase{"Unset", nullptr, "/opt/conv"}, PrependCase{"Empty", "", "/opt/conv"},
                      PrependCase{"OneFolder", "/usr/lib/x", "/opt/conv:/usr/lib/x"},
                      PrependCase{"AlreadyThere", "/a:/opt/conv:/b", "/a:/opt/conv:/b"},
                      // A plain substring test: a longer folder counts as present.
                      PrependCase{"AsSubstring", "/opt/conv2", "/opt/conv2"}),
    [](const ::testing::TestParamInfo<PrependCase>& info) { return info.param.name; });

// The temporary stream is closed at the end of the statement, so the file is complete on return. A
// failed open goes unreported.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// The program paths are process-wide: each case runs in a child.
TEST(StartupRoutines, InstalledVersionIsTheHighestMarker) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;
    };
    // Version parts compare as numbers: 2.10.1 beats 2.2.0 because 10 > 2, where a text comparison
    // would pick 2.2.0. A marker without a number gives 2.0.0, the same as no marker.
    const Case cases[] = {
        {{"vessolin.version.2.1.7", "vessolin.version.2.2.0"}, "2.2.0"},
        {{"vessolin.version.2.2.0", "vessolin.version.2.10.1"}, "2.10.1"},
        {{"vessolin.version.beta"}, "2.0.0"},
        {{}, "2.0.0"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir.file("vessolinapp"));
        for (const auto& f : c.files) touch(dir.file(f));
        runForked([&] {
            tov_shared::FileTools::setPaths(dir.file("vessolin.connector"), "vessolinapp");
            EXPECT_EQ(tov_shared::getInstalledVersion(), c.expected);
        });
    }
}

TEST(StartupRoutines, ScriptGetsOwnerOnlyExecutableModeAndOtherNamesAreLeftAlone) {
    TempDir dir;
    const std::string app = dir.file("vessolinapp");
    std::filesystem::create_directory(app);
    touch(app + "/tovutil.sh");
    ::chmod((app + "/tovutil.sh").c_str(), 0666);
    // Lies beside the app folder, exactly where "../outside" plus ".sh" would lead from inside it.
    // Its mode is set explicitly because the umask shapes that of a new file.
    touch(dir.file("outside.sh"));
    ::chmod(dir.file("outside.sh").c_str(), 0644);
    runForked([&] {
        tov_shared::FileTools::setPaths(dir.file("vessolin.connector"), "vessolinapp");
        tov_shared::makeScriptExecutable("tovutil");
        tov_shared::makeScriptExecutable("missing");  // no file: nothing happens
        tov_shared::makeScriptExecutable("../outside");
        tov_shared::makeScriptExecutable("");
    });
    struct stat st{};
    ASSERT_EQ(::stat((app + "/tovutil.sh").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0666 must have
    // become exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir.file("outside.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(app + "/missing.sh"));
}

TEST(StartupRoutines, UnmountRemovesEmptyFoldersAndKeepsFilesAndBusyFolders) {
    TempDir root;
    std::filesystem::create_directory(root.file("empty"));
    std::filesystem::create_directory(root.file("busy"));
    touch(root.file("busy/file"));
    touch(root.file("plain"));
    tov_shared::unmountDevicesBelow(root.path);
    EXPECT_FALSE(std::filesystem::exists(root.file("empty")));
    // The file's survival shows that removal does not descend into a folder with content.
    EXPECT_TRUE(std::filesystem::exists(root.file("busy/file")));
    EXPECT_TRUE(std::filesystem::exists(root.file("plain")));
}

// A folder name that a shell would read as a command stays a name.
TEST(StartupRoutines, UnmountPassesFolderNamesAsOneArgument) {
    TempDir root;
    TempDir witness;
    // Inside a double-quoted shell argument the first quote would end the argument, `touch pwned`
    // would run, and the last quote would pair with the closing one.
    const std::string name = "x\"; touch pwned; \"";
    std::filesystem::create_directory(root.file(name));
    // The working folder belongs to the whole process, so it is changed in a child only.
    runForked([&] {
        // A shell would create the file in its working folder.
        ASSERT_EQ(::chdir(witness.path.c_str()), 0);
        tov_shared::unmountDevicesBelow(root.path);
    });
    EXPECT_FALSE(std::filesystem::exists(witness.file("pwned")));
    // The folder can only be gone if its name arrived unaltered.
    EXPECT_FALSE(std::filesystem::exists(root.file(name)));
}

TEST(StartupRoutines, UnmountUnmountsAndRemovesAMountedFolder) {
    TempDir root;
    const std::string share = root.file("share");
    std::filesystem::create_directory(share);
    if (::mount("tmpfs", share.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a tmpfs refused here: " << std::strerror(errno);
    }
    // Lives in the tmpfs and vanishes with it, leaving the folder underneath empty and removable.
    touch(share + "/inside");
    tov_shared::unmountDevicesBelow(root.path);
    // The surrounding spaces match the whole mount point field, so a longer path starting with the
    // same text does not count.
    const bool stillMounted = readText("/proc/self/mountinfo").find(" " + share + " ") != std::string::npos;
    // Detaches a leftover mount so that a failing run leaves none behind; the result was taken
    // beforehand and still fails the test.
    if (stillMounted) ::umount2(share.c_str(), MNT_DETACH);
    EXPECT_FALSE(stillMounted);
    EXPECT_FALSE(std::filesystem::exists(share));
}

}  // namespace
