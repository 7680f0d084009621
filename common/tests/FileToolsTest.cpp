/*
 * Runs the file helpers against a real file system and checks results, error reporting and what is
 * left on disk. Bodies that change the configured paths, the environment, the debug switch, the
 * logger or the path locale go through runForked, so later cases in the same process start from
 * untouched state and child failures are still reported. The lock cases use plain fork instead,
 * because they need several processes alive at once; pipes, exit statuses and polling put their
 * steps in order. Files are written to temporary folders made for the case.
 */
#include "common/FileTools.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"
#include "common/config_values.h"
#include "common/local_config.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

using namespace tov_shared;
using tov_shared::testing_support::runForked;

using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;

namespace {

// Whether text is prefix followed by model, each "%" of model one
// lower-case hexadecimal digit.
bool matchesModel(const std::string& text, const std::string& prefix, const std::string& model) {
    // A text shorter than the prefix compares unequal, and the size check keeps the index in the
    // loop below within text. With prefix "/t/" and model "%%-x", "/t/0f-x" matches, while
    // "/t/0F-x" and "/t/0f-xy" do not.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() != prefix.size() + model.size()) {
        return false;
    }
    for (size_t i = 0; i < model.size(); ++i) {
        const char c = text[prefix.size() + i];
        // A "%" rejects what is not a hexadecimal digit or is upper case; another model character
        // must be equal. The cast matters because isxdigit is undefined for negative char values;
        // isupper is reached only once c is known to be a hexadecimal digit.
        if (model[i] == '%' ? !std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(c) : c != model[i]) {
            return false;
        }
    }
    return true;
}

bool pathExists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a symbolic link counts as existing even when its target
    // is gone. A failing call for another reason also reads as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

// Starts the logger on a folder of the test's own (call in a forked child).
void logTo(const std::string& dir) {
    ZLog::setCustomLogPath(dir);
    // The name "t" ties this to loggedText, which reads t.0.log in the same folder.
    ZLog::init("t", true, false, LOG_TRACE, 5, 1 << 20);
}

std::string loggedText(const std::string& dir) {
    // Lines are queued before they are written, so reading without a flush could miss the latest
    // ones.
    ZLog::flush();
    return readAll(dir + "/t.0.log");
}

TEST(FileToolsTest, PathsFollowTheExecutable) {
    // setPaths and the debug switch last for the life of the process, so both are changed in a
    // child.
    runForked([] {
        FileTools::setPaths("/opt/app/prog", "vessolinapp");
        EXPECT_EQ(FileTools::getExePath(), "/opt/app/prog");
        EXPECT_EQ(FileTools::getAppPath(), "/opt/app/vessolinapp");
        EXPECT_EQ(FileTools::getDataDir(), "/opt/app");
        EXPECT_EQ(FileTools::getConfigDir(), "/opt/app");
        EXPECT_EQ(FileTools::getWebRoot(), "/opt/app/vessolinapp/web");
        EXPECT_EQ(FileTools::getAntivirusFile(), "/opt/app/vessolinapp/avlist.json");
        EXPECT_EQ(FileTools::getDefaultConfigFile(), "/opt/app/.vessolin-config");
        // An empty name selects the default configuration file; another name is joined to the
        // configuration folder.
        EXPECT_EQ(FileTools::getConfigFile(""), "/opt/app/.vessolin-config");
        EXPECT_EQ(FileTools::getConfigFile("thumbs.ini"), "/opt/app/thumbs.ini");
        EXPECT_EQ(FileTools::getLocalSettingsFile(), "/opt/app/.vessolin-local.txt");
        EXPECT_EQ(FileTools::getUpdateStatusFile(), "/opt/app/vessolin.update.status");
        EXPECT_EQ(FileTools::getUpdateLastFile(), "/opt/app/vessolin.update.last");
        EXPECT_EQ(FileTools::getMountRoot(), "/media/.vessolin");

        // The switch takes effect without another setPaths call. It changes the default names,
        // while an explicitly named file such as x.ini keeps its path.
        ZavicLibrary::debug = true;
        EXPECT_EQ(FileTools::getDefaultConfigFile(), "/opt/app/.vessolin-config-debug");
        EXPECT_EQ(FileTools::getConfigFile(""), "/opt/app/.vessolin-config-debug");
        EXPECT_EQ(FileTools::getConfigFile("x.ini"), "/opt/app/x.ini");
        EXPECT_EQ(FileTools::getLocalSettingsFile(), "/opt/app/.vessolin-local-debug.txt");
    });
}

TEST(FileToolsTest, ProcessWideNamesAndSwitches) {
    // Holds in a shared process because the case that turns debug on does so in a forked child.
    EXPECT_FALSE(ZavicLibrary::debug);
    EXPECT_TRUE(local_config::OVERRIDE_REDIRECT_URL.empty());
    EXPECT_TRUE(local_config::OVERRIDE_TRANSLATE_URL.empty());
    EXPECT_TRUE(local_config::OVERRIDE_PKI_URL.empty());
    EXPECT_TRUE(local_config::OVERRIDE_LOOKUP_URL.empty());
    // Pinned as literals because the signal cases below build their expected paths from the same
    // text.
    EXPECT_EQ(config_values::UPDATE_SIGNAL_NAME, "vzu-signal");
    EXPECT_EQ(config_values::UPDATE_SIGNAL_SERVICE_NAME, "vzu-service");
    EXPECT_EQ(config_values::ZAVIC_CONNECTOR, "vessolin.connector");
    EXPECT_EQ(config_values::ZAVIC_VERSION_PREFIX, "vessolin.version.");
    EXPECT_EQ(config_values::WINDOWS_SERVICE, L"Vessolin Connector Agent");
    EXPECT_EQ(FileTools::LOCK_FILE, ".vessolin.lock");
    EXPECT_EQ(FileTools::AV_FILE, "avlist.json");
}

TEST(FileToolsTest, ExecutablePathAndDataDirBeforeSetPaths) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    ASSERT_GT(n, 0);
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const std::string exe(buf, static_cast<size_t>(n));
    // The argument must not show up in the result: the link of the running process decides.
    EXPECT_EQ(FileTools::resolveExePath("ignored"), exe);
    runForked([&] {
        FileTools::clearPaths();
        // With no paths set, the data folder falls back to the folder of the running executable:
        // /a/b/prog gives /a/b.
        EXPECT_EQ(FileTools::getDataDir(), exe.substr(0, exe.rfind('/')));
    });
}

TEST(FileToolsTest, TemporaryNamesFollowTheEnvironment) {
    TempDir dir;
    runForked([&] {
        ::unsetenv("TMP");
        ::unsetenv("TEMP");
        ::unsetenv("TEMPDIR");
        ::setenv("TMPDIR", dir.path.c_str(), 1);
        // With the three other variables unset, TMPDIR alone decides the result, whatever the
        // machine's environment holds.
        EXPECT_EQ(FileTools::getTempDirectory(), dir.path);
        const std::string a = FileTools::getUniqueName();
        EXPECT_TRUE(matchesModel(a, dir.path + "/", "%%%%-%%%%-%%%%-%%%%")) << a;
        // The digits are drawn anew on each call; a fixed name would let two users of the folder
        // collide.
        EXPECT_NE(a, FileTools::getUniqueName());
        const std::string zip = FileTools::getUniquePath("%%%-x.zip");
        EXPECT_TRUE(matchesModel(zip, dir.path + "/", "%%%-x.zip")) << zip;
        ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
        // A folder that does not exist is an error, not a reason to fall back to another one.
        // getUniqueName builds on the same folder, so it throws too.
        EXPECT_THROW(FileTools::getTempDirectory(), boost::filesystem::filesystem_error);
        EXPECT_THROW(FileTools::getUniqueName(), boost::filesystem::filesystem_error);
    });
}

TEST(FileToolsTest, HostNameLosesDotLocal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a host-name namespace";
    // The suffix is cut only in lower case, and blanks are trimmed after the cut: " box .local"
    // becomes " box ", then "box". ".local" leaves nothing, so the fallback name is used.
    const std::pair<std::string, std::string> cases[] = {
        {"nas.local", "nas"},     {"nas.LOCAL", "nas.LOCAL"}, {".local", "Personal Computer"},
        {" box .local", "box"},  {"plain", "plain"},
    };
    for (const auto& c : cases) {
        runForked([&] {
            // Must succeed before sethostname: in its own namespace the child renames only itself,
            // without it the machine would be renamed. A failed ASSERT leaves the body before that
            // happens.
            ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
            ASSERT_EQ(::sethostname(c.first.data(), c.first.size()), 0);
            EXPECT_EQ(FileTools::getHostName(), c.second) << c.first;
        });
    }
}

TEST(FileToolsTest, UserFullNameOfTheEffectiveUser) {
    if (::geteuid() != 0) GTEST_SKIP();
    EXPECT_EQ(FileTools::getUserFullName(), "root");
}

// ---- lock -------------------------------------------------------------------

// Asks a forked process whether it can take the lock; 1 yes, 0 no.
int lockFromOtherProcess(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child does not unlock. Its exit closes the descriptor and so drops the lock, but a
        // file it locked stays at the path.
        int fd = FileTools::lockFile(path);
        ::_exit(fd >= 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which matches neither expected answer and fails the
    // caller's check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The release race as a fixed sequence of three processes: the second opens
// the holder's file and pauses before its flock; the holder releases; the
// third locks the new file at the path; the second's flock then wins the
// unlinked file, which it must drop. At most one holds the lock.
TEST(FileToolsTest, LockOnAnUnlinkedFileIsDroppedSoOnlyOneHolds) {
    TempDir dir;
    const std::string path = dir / ".vessolin.lock";
    // One-byte messages order the steps: toFirst tells the holder to release, fromFirst reports
    // 'L' or 'F' and later 'R', fromThird reports the third process's attempt. Blocking reads do
    // the waiting, so no timing is involved.
    int toFirst[2], fromFirst[2], fromThird[2];
    ASSERT_EQ(::pipe(toFirst), 0);
    ASSERT_EQ(::pipe(fromFirst), 0);
    ASSERT_EQ(::pipe(fromThird), 0);
    char byte = 0;
    pid_t first = ::fork();
    if (first == 0) {
        const int fd = FileTools::lockFile(path);
        char ok = fd >= 0 ? 'L' : 'F';
        // The read blocks until the go byte arrives, which keeps the lock held for as long as the
        // test needs it.
        if (::write(fromFirst[1], &ok, 1) != 1 || ::read(toFirst[0], &ok, 1) != 1) ::_exit(2);
        FileTools::unlockFile(fd, path);
        ok = 'R';
        ::_exit(::write(fromFirst[1], &ok, 1) == 1 ? 0 : 2);
    }
    // The second attempt must not start before the holder has the lock, or it would open a file
    // nobody holds.
    ASSERT_EQ(::read(fromFirst[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'L');
    pid_t third = -1;
    bool paused = false;
    // The callback runs inside lockFile, between opening the file and locking it, which is the gap
    // the race needs.
    const int second = FileTools::lockFile(path, [&] {
        // A retry inside lockFile may call this again; the release and the fork must happen once.
        if (paused) return;
        paused = true;
        // First releases, then third takes the new file and keeps it.
        char go = 'G';
        ASSERT_EQ(::write(toFirst[1], &go, 1), 1);
        // The 'R' byte is sent after unlockFile returns, so the old file is gone from the path
        // before the third process starts.
        ASSERT_EQ(::read(fromFirst[0], &go, 1), 1);
        third = ::fork();
        if (third == 0) {
            // The lock lasts as long as this process, which then sleeps until it is killed at the
            // end of the test.
            char held = FileTools::lockFile(path) >= 0 ? 'L' : 'F';
            if (::write(fromThird[1], &held, 1) != 1) ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        ASSERT_EQ(::read(fromThird[0], &go, 1), 1);
        ASSERT_EQ(go, 'L');
    });
    EXPECT_TRUE(paused);
    // Negative is right whether lockFile gives up at once or tries again, since the third process
    // holds the file now at the path.
    EXPECT_LT(second, 0) << "the second process holds the lock as well";
    if (second >= 0) ::close(second);
    // third is still -1 when the callback stopped before its fork, and kill with -1 would signal
    // every process the user may signal.
    if (third > 0) {
        ::kill(third, SIGKILL);
        ::waitpid(third, nullptr, 0);
    }
    ::waitpid(first, nullptr, 0);
    for (int fd : {toFirst[0], toFirst[1], fromFirst[0], fromFirst[1], fromThird[0], fromThird[1]})
        ::close(fd);
}

TEST(FileToolsTest, LockIsExclusiveBetweenProcesses) {
    TempDir dir;
    const std::string path = dir / ".vessolin.lock";
    int fd = FileTools::lockFile(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lockFromOtherProcess(path), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never inherited by tools
    FileTools::unlockFile(fd, path);
    // Unlocking also removes the file, not just the lock on it.
    EXPECT_FALSE(pathExists(path));
    EXPECT_EQ(lockFromOtherProcess(path), 1);

    // A holder that ends releases the lock.
    pid_t holder = ::fork();
    if (holder == 0) {
        FileTools::lockFile(path);
        ::pause();
        ::_exit(0);
    }
    bool held = false;
    // The holder needs a moment to start, so this polls up to 200 times at 10 ms, about two
    // seconds of sleep at most.
    for (int i = 0; i < 200 && !held; ++i) {
        int probe = ::open(path.c_str(), O_RDONLY);
        if (probe >= 0) {
            // With LOCK_NB a refused lock returns at once, and that refusal is the sign that the
            // holder has it. A probe that gets the lock gives it back by closing.
            held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
            ::close(probe);
        }
        if (!held) ::usleep(10000);
    }
    ASSERT_TRUE(held);
    // A held lock gives a negative result straight away instead of waiting for the holder.
    EXPECT_LT(FileTools::lockFile(path), 0);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder was reaped first, so its descriptors are closed. The file it left at the path
    // must not count as a lock.
    fd = FileTools::lockFile(path);
    EXPECT_GE(fd, 0);
    FileTools::unlockFile(fd, path);
}

TEST(FileToolsTest, LockFileIsOwnerOnlyAndNeverFollowsALink) {
    TempDir dir;
    const std::string path = dir / "lock";
    // With a zero umask the 0600 seen below can come only from lockFile. The old mask is restored
    // right after the call because it applies to the whole process.
    const mode_t old = ::umask(0);
    int fd = FileTools::lockFile(path);
    ::umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    FileTools::unlockFile(fd, path);

    // A lock file that already exists with wider permissions must be narrowed too, not just a
    // newly created one.
    writeText(path, "");
    ::chmod(path.c_str(), 0666);
    fd = FileTools::lockFile(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    FileTools::unlockFile(fd, path);

    const std::string victim = dir / "victim";
    writeText(victim, "keep");
    ::chmod(victim.c_str(), 0644);
    // The path is free for the link because unlockFile removed the file. The victim's mode staying
    // 0644 shows that the narrowing to 0600 did not pass through the link.
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_LT(FileTools::lockFile(path), 0);
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A caller may pass on the -1 of a failed lockFile; that must not delete what sits at the
    // path. pathExists sees the link itself here.
    FileTools::unlockFile(-1, path);
    EXPECT_TRUE(pathExists(path));
}

// ---- signal files -----------------------------------------------------------

TEST(FileToolsTest, SignalFilesInTheApplicationFolder) {
    TempDir dir;
    ::mkdir((dir / "vessolinapp").c_str(), 0755);
    runForked([&] {
        logTo(dir.path);
        FileTools::setPaths(dir / "prog", "vessolinapp");
        const std::string path = dir / "vessolinapp/vzu-signal";
        EXPECT_FALSE(FileTools::signalFileExists(config_values::UPDATE_SIGNAL_NAME));
        // False here means there was nothing to remove; the log check at the end confirms that it
        // is not reported as a failure.
        EXPECT_FALSE(FileTools::removeSignalFile(config_values::UPDATE_SIGNAL_NAME));
        // Creating over an existing signal must succeed and empty it, hence the old content.
        writeText(path, "old content");
        EXPECT_TRUE(FileTools::createSignalFile(config_values::UPDATE_SIGNAL_NAME));
        EXPECT_EQ(readAll(path), "");
        EXPECT_TRUE(FileTools::signalFileExists(config_values::UPDATE_SIGNAL_NAME));
        EXPECT_TRUE(FileTools::removeSignalFile(config_values::UPDATE_SIGNAL_NAME));
        EXPECT_FALSE(pathExists(path));
        // The application folder is not created on demand, so the signal file has nowhere to go.
        FileTools::setPaths(dir / "prog", "missing");
        EXPECT_FALSE(FileTools::createSignalFile(config_values::UPDATE_SIGNAL_NAME));

        // Read once after all the calls, so the searches cover the whole sequence but not the
        // order of its lines.
        const std::string log = loggedText(dir.path);
        EXPECT_NE(log.find("> Signal file " + path + " exists=true"), std::string::npos) << log;
        EXPECT_NE(log.find("Signal file " + path + " exists=false"), std::string::npos);
        EXPECT_NE(log.find("Signal request failed: unable to create signal file: " + dir.path +
                           "/missing/vzu-signal"),
                  std::string::npos);
        // A missing signal is not a failed removal.
        EXPECT_EQ(log.find("Signal request remove failed"), std::string::npos);
    });
}

TEST(FileToolsTest, SignalRemovalFailureIsReported) {
    TempDir dir;
    ::mkdir((dir / "vessolinapp").c_str(), 0755);
    ::mkdir((dir / "vessolinapp/vzu-signal").c_str(), 0755);
    writeText(dir / "vessolinapp/vzu-signal/x", "");  // a non-empty folder cannot go
    runForked([&] {
        logTo(dir.path);
        FileTools::setPaths(dir / "prog", "vessolinapp");
        // A non-empty folder resists removal even for root, which a permission change would not
        // achieve.
        EXPECT_FALSE(FileTools::removeSignalFile("vzu-signal"));
        EXPECT_NE(loggedText(dir.path).find("Signal request remove failed: unable to remove signal file: "),
                  std::string::npos);
    });
}

// ---- line, key/value and whole-file operations -------------------------------

TEST(FileToolsTest, SplitKeyValue) {
    // "untouched" in the expected columns means the output argument must not be written. A
    // separator at position 0 does not split: "=value" becomes the key as a whole and the call
    // still returns true. Only a comment line returns false. "a := b := c" splits at the first
    // separator.
    const struct {
        std::string line, separator, comment;
        bool trim, result;
        std::string key, value;
    } cases[] = {
        {"key = value", "=", "#", true, true, "key", "value"},
        {"=value", "=", "#", true, true, "=value", "untouched"},
        {"#key=value", "=", "#", true, false, "untouched", "untouched"},
        {"  #key=value", "=", "#", true, true, "#key", "value"},  // comment tested before trimming
        {"plain", "=", "", false, true, "plain", "untouched"},
        {"a := b := c", ":=", "", true, true, "a", "b := c"},
    };
    for (const auto& c : cases) {
        // Reset for each case, so a value left by the previous one cannot pass for a result.
        std::string key = "untouched", value = "untouched";
        EXPECT_EQ(FileTools::splitKeyValue(c.line, c.separator, c.comment, c.trim, key, value), c.result)
            << c.line;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(FileToolsTest, ReadKeyValueFileKeepsBlanksAfterTheSeparator) {
    const std::string fixture = std::string(TEST_SOURCE_DIR) + "/fixtures/files/cpuinfo.txt";
    auto values = FileTools::readKeyValueFile(fixture, ":", "#", true);
    // The blank after the separator survives although trim is on, unlike the result of
    // splitKeyValue above.
    EXPECT_EQ(values["cpu MHz"], " 2400.000");
    EXPECT_EQ(values["processor"], " 1");  // the later line wins
    // count is used for absent keys because operator[] would insert them and upset the size check
    // below.
    EXPECT_EQ(values.count("# comment"), 0u);
    EXPECT_EQ(values.count(""), 0u);
    EXPECT_EQ(values.count(":leading"), 0u);
    EXPECT_EQ(values.size(), 3u);
    // A file that cannot be opened gives an empty map, while an empty path or separator is a
    // caller error and throws.
    EXPECT_TRUE(FileTools::readKeyValueFile("/nonexistent/file", ":", "#", true).empty());
    try {
        FileTools::readKeyValueFile("", ":", "#", true);
        // Reached only when nothing was thrown; an exception of another type leaves the try block
        // and fails the test as well.
        ADD_FAILURE();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), "Path must be non-null");
    }
    try {
        FileTools::readKeyValueFile(fixture, "", "#", true);
        ADD_FAILURE();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), "Seperation string must be non-null");
    }
}

TEST(FileToolsTest, ReadAndWriteLines) {
    TempDir dir;
    std::vector<std::string> lines{"  one ", "", "two"};
    ASSERT_TRUE(FileTools::writeLines(dir / "l.txt", lines));
    // Writing keeps blanks as they are and ends every line, the last included, with a newline.
    EXPECT_EQ(readAll(dir / "l.txt"), "  one \n\ntwo\n");
    // The existing entry shows that readLines appends rather than clears, which is why later reads
    // call clear first.
    std::vector<std::string> read{"kept"};
    ASSERT_TRUE(FileTools::readLines(dir / "l.txt", read, false));
    EXPECT_EQ(read, (std::vector<std::string>{"kept", "one", "", "two"}));
    read.clear();
    ASSERT_TRUE(FileTools::readLines(dir / "l.txt", read, true));
    // The last argument drops blank lines; with false above, the empty string stayed in the
    // result.
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));

    // Lines of blanks and tabs count as empty after trimming. The call still succeeds, as the
    // result tells whether the file could be read, not whether it held text.
    writeText(dir / "blank.txt", "\n  \n\t\n");
    read.clear();
    EXPECT_TRUE(FileTools::readLines(dir / "blank.txt", read, true));
    EXPECT_TRUE(read.empty());
    // Trimming also removes the carriage return, and a last line without a newline is still
    // delivered.
    writeText(dir / "nolf.txt", "a\r\nb");
    EXPECT_TRUE(FileTools::readLines(dir / "nolf.txt", read, true));
    EXPECT_EQ(read, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(FileTools::readLines(dir / "none", read, true));
    EXPECT_FALSE(FileTools::writeLines(dir / "none/x", lines));
}

TEST(FileToolsTest, WholeFileRoundTrip) {
    TempDir dir;
    // The explicit length 8 (3 + 1 + 3 + 1 bytes) carries the data past its embedded NUL; without
    // it the string would end at "bin".
    const std::string data("bin\0ary\xff", 8);
    ASSERT_TRUE(FileTools::writeFile(dir / "b", data.data(), data.size()));
    // Starts at a value no file here has, so a size the call failed to set would show.
    uint64_t size = 99;
    auto buffer = FileTools::readFile(dir / "b", size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(std::string(buffer.get(), size), data);
    EXPECT_FALSE(FileTools::readFile(dir / "none", size));
    // A failed read resets the size left over from the successful one.
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(FileTools::readFile(dir.path, size));  // a folder has no content
    EXPECT_FALSE(FileTools::writeFile(dir / "none/x", data.data(), data.size()));
    ASSERT_TRUE(FileTools::writeFile(dir / "empty", "", 0));
    // An empty file gives a non-null buffer with size 0, so null is left to mean failure.
    EXPECT_TRUE(FileTools::readFile(dir / "empty", size));
    EXPECT_EQ(size, 0u);
}

// A file whose reported size is more than can be read must not come back
// with bytes that were never read.
TEST(FileToolsTest, ReadFileShortReadIsAnError) {
    uint64_t size = 0;
    struct stat st;
    // A sysfs attribute reports 4096 bytes and yields far fewer.
    const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled",
                                "/sys/devices/system/cpu/online", "/sys/kernel/profiling"};
    for (const char* path : candidates) {
        // Kernels differ in which attributes they offer, so the first one reporting exactly 4096
        // bytes is used.
        if (::stat(path, &st) != 0 || st.st_size != 4096) continue;
        EXPECT_FALSE(FileTools::readFile(path, size)) << path;
        EXPECT_EQ(size, 0u);
        // Leaves before the skip below, which is meant for machines where no candidate fits.
        return;
    }
    GTEST_SKIP() << "no sysfs attribute with an oversized length here";
}

TEST(FileToolsTest, ByteRanges) {
    TempDir dir;
    const std::string path = dir / "r";
    writeText(path, "0123456789");
    uint64_t length = 99;
    auto part = FileTools::readFileRange(path, 3, 4, length);
    ASSERT_TRUE(part);
    // Offset 3 and length 4 cover the bytes at 3 to 6.
    EXPECT_EQ(std::string(part.get(), length), "3456");
    // A range past the end is cut to what exists: 10 - 8 = 2 bytes, reported through length.
    part = FileTools::readFileRange(path, 8, 100, length);
    EXPECT_EQ(std::string(part.get(), length), "89");
    part = FileTools::readFileRange(path, 20, 5, length);
    // Starting beyond the end is not an error: the buffer is non-null and the length 0.
    EXPECT_TRUE(part);
    EXPECT_EQ(length, 0u);

    char own[8] = "zzzzzzz";
    // With a buffer from the caller, the result is that same pointer, or null on failure, so there
    // is nothing to free.
    EXPECT_EQ(FileTools::readFileRange(path, 0, 3, length, own), own);
    EXPECT_EQ(std::string(own, length), "012");
    EXPECT_EQ(FileTools::readFileRange(dir / "none", 0, 3, length, own), nullptr);  // size query failed
    EXPECT_FALSE(FileTools::readFileRange(dir / "none", 0, 3, length));

    // Replaces bytes 4 and 5 in place; the rest of the file must be neither cut nor moved.
    ASSERT_TRUE(FileTools::writeFileRange(path, 4, 2, "ab"));
    EXPECT_EQ(readAll(path), "0123ab6789");
    // The file is created when missing, and the gap before offset 2 reads as zero bytes.
    ASSERT_TRUE(FileTools::writeFileRange(dir / "new", 2, 2, "xy"));
    EXPECT_EQ(readAll(dir / "new"), std::string("\0\0xy", 4));
    EXPECT_FALSE(FileTools::writeFileRange(dir / "none/x", 0, 1, "a"));
}

}  // namespace

namespace tov_shared {
namespace {

TEST(FileToolsTest, PathLocaleConvertsNamesAsUtf8) {
    // The process-wide path locale of Boost.Filesystem: set in a child.
    testing_support::runForked([] {
        // Starting from the classic locale shows that the conversion comes from the call below and
        // not from the machine's environment.
        boost::filesystem::path::imbue(std::locale::classic());
        FileTools::imbueUtf8PathLocale();
        // The characters need two, three and four bytes in UTF-8, so each longer form is
        // exercised; U+00E9, for one, becomes c3 a9.
        const std::wstring wide = L"caf\u00e9 \u65e5\u672c \U0001F600.txt";
        const std::string utf8 = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt";
        EXPECT_EQ(boost::filesystem::path(wide).string(), utf8);
        EXPECT_EQ(boost::filesystem::path(utf8).wstring(), wide);

        // The name reaches the file system as those bytes and comes back.
        const std::string dir = testing_support::makeTempDir();
        ASSERT_FALSE(dir.empty());
        const boost::filesystem::path file = boost::filesystem::path(dir) / wide;
        { std::ofstream(file.string()) << "x"; }
        struct stat st;
        // Looks the file up by raw bytes, without Boost's conversion, so a mistake made the same
        // way in both directions would still show.
        EXPECT_EQ(::stat((dir + "/" + utf8).c_str(), &st), 0);
        std::vector<std::wstring> names;
        for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().wstring());
        }
        EXPECT_EQ(names, std::vector<std::wstring>{wide});
        boost::filesystem::remove_all(dir);
    });
}

TEST(FileToolsReplaceFile, ReplacesWholeOrLeavesTheOldFile) {
    TempDir dir;
    const std::string path = dir.path + "/index.ini";
    writeText(path, "old");
    // The temporary name is fixed, so a leftover must be overwritten, neither blocking the write
    // nor mixing into the new text.
    writeText(path + ".tmp", "leftover of an interrupted write");
    std::string seen;
    // The callback gets the temporary file with its full text, before that file is renamed over
    // the target.
    FileTools::replaceFile(path, "new text", 0640, [&](const std::string& temp) { seen = readAll(temp); });
    EXPECT_EQ("new text", seen);
    EXPECT_EQ("new text", readAll(path));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_NE(0, ::access((path + ".tmp").c_str(), F_OK));

    // A folder in the file's place cannot be replaced: an error, nothing left behind.
    const std::string folder = dir.path + "/folder";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    writeText(folder + "/inside", "x");
    // The temporary file can be written beside the folder, but renaming it over the folder fails,
    // so it has to be removed again before the throw.
    EXPECT_THROW(FileTools::replaceFile(folder, "text", 0600), std::runtime_error);
    EXPECT_EQ("x", readAll(folder + "/inside"));
    EXPECT_NE(0, ::access((folder + ".tmp").c_str(), F_OK));
    // Here the temporary file itself cannot be created, since its parent folder does not exist.
    EXPECT_THROW(FileTools::replaceFile(dir.path + "/missing/f", "text", 0600), std::runtime_error);
}

}  // namespace
}  // namespace tov_shared
