// Desktop thumbnails against real images made by ImageMagick (/usr/bin, by
// its full path: another "convert" may come first on PATH), a private
// thumbnail cache, a private temporary folder, the real tool or a recording
// tool in a test installation folder that runs it, and the fixture users of
// scripts/make-fixtures.sh for the account's identity.
#include "agent/DesktopThumbnails.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "common/User.h"
#include "common/tests/TestSupport.h"
#include "config/CfgSettings.h"
#include "agent/StartupRoutines.h"
#include "shared/lightAPI/RequestParams.h"
#include "thumbs/Thumbnails.h"
#include "thumbs/ThumbsCache.h"

using namespace tov_shared;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

const char* const CONVERT = "/usr/bin/convert";
const char* const IDENTIFY = "/usr/bin/identify";

// Runs argv without a shell; its output when out is given. The exit status.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    CommandLine command(argv.front());
    for (size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
    std::vector<std::string> lines;
    char buffer[4096];
    const int status = FileTools::runCommand(command, buffer, sizeof buffer, &lines, std::string());
    if (out) {
        out->clear();
        for (const auto& line : lines) *out += line;
    }
    return status;
}

void mustRun(const std::vector<std::string>& argv) { ASSERT_EQ(run(argv), 0) << argv.back(); }

GetResourceParams request(int64_t width, int64_t height, bool immediate = false, bool bestfit = true) {
    return GetResourceParams::fromJSON("{\"width\":" + std::to_string(width) + ",\"height\":" +
                                       std::to_string(height) + ",\"immediate\":" +
                                       (immediate ? "true" : "false") +
                                       ",\"bestfit\":" + (bestfit ? "true" : "false") + "}");
}

// Entries of a folder whose names start with prefix.
std::vector<std::string> entriesStarting(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
    }
    return found;
}

// Requests come as the resource handler makes them: on a thread with the
// account's identity (vtest_alice of scripts/make-fixtures.sh), for the
// types the agent registers. The tool's folders and records are open to the
// account; the temporary folder lets it pass, as /tmp does.
class DesktopThumbnailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        alice = std::make_unique<User>("vtest_alice", "Alice-Pass-1", "", false);
        if (!alice->isAuthenticated()) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
        savedTypes.swap(Thumbnails::list);
        registerThumbnailTypes();
        DesktopThumbnails::resetProbe();
        settings.setThumbnailsPath(root / "cache");
        ThumbsCache::Options cacheOptions;
        cacheOptions.settings = &settings;
        cacheOptions.saveDelay = std::chrono::hours(1);
        cache = std::make_unique<ThumbsCache>(cacheOptions);
        boost::filesystem::create_directory(root / "install");
        boost::filesystem::create_directory(root / "tmp");
        boost::filesystem::create_directory(root / "src");
        ::chmod((root / "src").c_str(), 0755);
        ::chmod((root / "tmp").c_str(), 0755);
        ::chmod((root / "install").c_str(), 0755);
        ::chmod(root.path.c_str(), 0755);
        writeText(calls(), "", 0666);
        writeText(root / "cpuinfo", "processor\t: 0\nbogomips\t: 4800.00\n");
        // The thumbnails' temporary folders go where the test sees them.
        const char* tmp = ::getenv("TMPDIR");
        if (tmp) savedTmp = tmp;
        hadTmp = tmp != nullptr;
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (!alice || !alice->isAuthenticated()) return;
        savedTypes.swap(Thumbnails::list);
        if (hadTmp) {
            ::setenv("TMPDIR", savedTmp.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        DesktopThumbnails::resetProbe();
    }

    DesktopThumbnails::Options options() {
        DesktopThumbnails::Options o;
        o.cache = cache.get();
        o.installFolder = root / "install";
        o.cpuInfo = root / "cpuinfo";
        return o;
    }

    // As the account.
    std::unique_ptr<std::string> asAccount(DesktopThumbnails& thumbnails, const std::string& path,
                                       const GetResourceParams& params) {
        ScopedIdentity restore;
        alice->impersonate();
        return thumbnails.getThumbnail(path, params);
    }

    // A tool in the installation folder that records its arguments, one a
    // line, then who it runs as, its HOME, its working folder and that
    // folder's mode and owner, then runs ImageMagick with them; tail runs
    // after it.
    void installRecordingTool(const std::string& tail = "") {
        writeText(root / "install/convert",
                  "#!/bin/sh\n"
                  "if [ \"$1\" = -version ]; then exec " + std::string(CONVERT) + " -version; fi\n"
                  "{ echo call; for a in \"$@\"; do echo \"$a\"; done; "
                  "echo \"uid=$(id -u)\"; echo \"groups=$(id -G)\"; echo \"home=$HOME\"; "
                  "echo \"pwd=$(pwd)\"; echo \"mode=$(stat -c '%a %u' .)\"; } >> " + calls() + "\n" +
                      (tail.empty() ? "exec " + std::string(CONVERT) + " \"$@\"\n"
                                    : std::string(CONVERT) + " \"$@\"\n" + tail + "\n"),
                  0755);
    }
    std::string calls() const { return root / "calls"; }
    size_t callCount() const { return testing_support::countOf(readAll(calls()), "call\n"); }

    std::string image(const std::string& name, const std::vector<std::string>& spec) {
        const std::string path = root / ("src/" + name);
        std::vector<std::string> argv{CONVERT};
        argv.insert(argv.end(), spec.begin(), spec.end());
        argv.push_back(path);
        mustRun(argv);
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // "WxH" of a JPEG held in memory.
    std::string sizeOf(const std::string& bytes) {
        const std::string path = root / "probe.jpg";
        writeText(path, bytes);
        std::string out;
        run({IDENTIFY, "-format", "%m %wx%h", path}, &out);
        return out;
    }
    // The colour of a JPEG's centre pixel: "red", "blue" or "other".
    std::string centreColour(const std::string& bytes) {
        const std::string path = root / "probe.jpg";
        writeText(path, bytes);
        std::string out;
        run({CONVERT, path, "-gravity", "center", "-crop", "1x1+0+0", "-depth", "8", "-format",
             "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]", "info:"},
            &out);
        int r = -1, g = -1, b = -1;
        std::istringstream(out) >> r >> g >> b;
        if (r > 200 && g < 60 && b < 60) return "red";
        if (b > 200 && r < 60 && g < 60) return "blue";
        return "other: " + out;
    }

    std::vector<std::string> leftovers() { return entriesStarting(root / "tmp", ""); }

    std::string accountMode() const { return "mode=700 " + std::to_string(alice->getUid()); }

    std::unique_ptr<User> alice;
    std::vector<std::string> savedTypes;
    TempDir root;
    CfgSettings settings;
    std::unique_ptr<ThumbsCache> cache;
    std::string savedTmp;
    bool hadTmp = false;
};

TEST_F(DesktopThumbnailsTest, JpegIsScaledInternallyAndPngByImageMagick) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    ASSERT_EQ(thumbnails.getMode(), DesktopThumbnails::MODE_ALL);
    EXPECT_TRUE(DesktopThumbnails::jpegThumbnailsReported());
    EXPECT_TRUE(DesktopThumbnails::thumbnailsReported());

    const std::string jpeg = image("photo.jpg", {"-size", "400x300", "gradient:red-blue"});
    const auto fromJpeg = asAccount(thumbnails, jpeg, request(128, 128));
    ASSERT_TRUE(fromJpeg);
    EXPECT_EQ(sizeOf(*fromJpeg), "JPEG 128x96");
    EXPECT_EQ(callCount(), 0u) << "the internal scaler serves JPEG";

    const std::string png = image("picture.png", {"-size", "400x200", "xc:blue"});
    const auto fromPng = asAccount(thumbnails, png, request(128, 128));
    ASSERT_TRUE(fromPng);
    EXPECT_EQ(sizeOf(*fromPng), "JPEG 128x64");
    EXPECT_EQ(centreColour(*fromPng), "blue");
    EXPECT_EQ(callCount(), 1u);
    EXPECT_NE(readAll(calls()).find(accountMode() + "\n"), std::string::npos) << readAll(calls());
    EXPECT_EQ(cache->getEntryCount(), 2u);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(DesktopThumbnailsTest, SystemImageMagickIsFoundInUsrBinFirst) {
    // No tool in the installation folder: the system's, before PATH's.
    DesktopThumbnails::Options o = options();
    DesktopThumbnails thumbnails(o);
    ASSERT_EQ(thumbnails.getMode(), DesktopThumbnails::MODE_ALL);
    const std::string png = image("wide.png", {"-size", "300x100", "xc:red"});
    const auto thumb = asAccount(thumbnails, png, request(90, 90, false, true));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(sizeOf(*thumb), "JPEG 90x30");
    EXPECT_EQ(centreColour(*thumb), "red");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DesktopThumbnailsTest, SecondRequestIsACacheHitUntilTheSourceChanges) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    const std::string png = image("again.png", {"-size", "200x200", "xc:blue"});
    const auto first = asAccount(thumbnails, png, request(64, 64));
    ASSERT_TRUE(first);
    ASSERT_EQ(callCount(), 1u);
    const auto second = asAccount(thumbnails, png, request(64, 64));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(callCount(), 1u) << "served from the cache";
    // Another size is another thumbnail.
    ASSERT_TRUE(asAccount(thumbnails, png, request(32, 32)));
    EXPECT_EQ(callCount(), 2u);
}

TEST_F(DesktopThumbnailsTest, ImmediateRequestGetsTheBase64TextOfTheThumbnail) {
    DesktopThumbnails thumbnails(options());
    const std::string jpeg = image("inline.jpg", {"-size", "300x300", "gradient:red-blue"});
    const auto raw = asAccount(thumbnails, jpeg, request(100, 100));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->compare(0, 2, "\xff\xd8"), 0);
    // The second is a cache hit, encoded the same way as a new one.
    const auto text = asAccount(thumbnails, jpeg, request(100, 100, true));
    ASSERT_TRUE(text);
    std::string expected;
    base64Encode(raw->data(), raw->size(), expected, true);
    EXPECT_EQ(*text, expected);
    EXPECT_EQ(base64Decode(*text), *raw);

    DesktopThumbnails::resetProbe();
    TempDir otherCache;
    settings.setThumbnailsPath(otherCache.path);
    ThumbsCache::Options fresh;
    fresh.settings = &settings;
    ThumbsCache freshCache(fresh);
    DesktopThumbnails::Options o = options();
    o.cache = &freshCache;
    DesktopThumbnails uncached(o);
    const auto generated = asAccount(uncached, jpeg, request(100, 100, true));
    ASSERT_TRUE(generated);
    EXPECT_EQ(*generated, expected);
}

TEST_F(DesktopThumbnailsTest, AnimatedGifYieldsItsFirstFrameAndLeavesNoFrameFiles) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    const std::string gif =
        image("moving.gif", {"-size", "120x80", "xc:red", "xc:blue", "xc:blue", "-delay", "10"});
    std::string frames;
    run({IDENTIFY, "-format", "%n\n", gif}, &frames);
    ASSERT_EQ(frames.substr(0, 1), "3");
    const auto thumb = asAccount(thumbnails, gif, request(60, 60));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(sizeOf(*thumb), "JPEG 60x40");
    EXPECT_EQ(centreColour(*thumb), "red");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(DesktopThumbnailsTest, HostileFileNameRunsNothingAndTheToolGetsAPrivateCopy) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    // A name holds no "/": a command would leave its marker in the working
    // folder of whatever ran it.
    const std::string marker = "vessolin-hostile-name-ran";
    const std::string name = "-x \"q\" '$(touch " + marker + ")' `touch " + marker + "` $HOME *.png";
    const std::string plain = image("plain.png", {"-size", "100x50", "xc:red"});
    const std::string hostile = root / ("src/" + name);
    ASSERT_EQ(::rename(plain.c_str(), hostile.c_str()), 0);
    image("other.png", {"-size", "10x10", "xc:blue"});  // what "*.png" would find

    const auto thumb = asAccount(thumbnails, hostile, request(50, 50));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(sizeOf(*thumb), "JPEG 50x25");
    EXPECT_EQ(centreColour(*thumb), "red");
    EXPECT_FALSE(pathExists(marker));
    EXPECT_TRUE(entriesStarting(root / "src", marker).empty());

    // One call; every value its own argument, the source a copy in the
    // account's work folder read with the registered type's coder, the
    // output beside it; the tool ran as the account, never as root, with
    // that folder as its working folder and HOME.
    std::vector<std::string> argv;
    std::istringstream lines(readAll(calls()));
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    ASSERT_EQ(argv.size(), 16u) << readAll(calls());
    EXPECT_EQ(argv[0], "call");
    EXPECT_EQ(argv[1], "-define");
    const std::string prefix = "registry:temporary-path=";
    ASSERT_EQ(argv[2].compare(0, prefix.size(), prefix), 0) << argv[2];
    const std::string folder = argv[2].substr(prefix.size());
    EXPECT_EQ(folder.compare(0, (root / "tmp/vessolin.thumbnail.work.").size(), root / "tmp/vessolin.thumbnail.work."),
              0)
        << folder;
    EXPECT_EQ(argv[3], "-quiet");
    EXPECT_EQ(argv[4], "png:" + folder + "/source");
    EXPECT_EQ(argv[5], "-auto-orient");
    EXPECT_EQ(argv[6], "-thumbnail");
    EXPECT_EQ(argv[7], "50x50>");
    EXPECT_EQ(argv[8], "-quality");
    EXPECT_EQ(argv[9], "75");
    EXPECT_EQ(argv[10].compare(0, folder.size() + 21, folder + "/.vessolin.thumbnail."), 0) << argv[10];
    EXPECT_EQ(argv[11], "uid=" + std::to_string(alice->getUid()));
    std::set<gid_t> own;
    {
        ScopedIdentity restore;
        alice->impersonate();
        const AccountIdentity account = AccountIdentity::ofCallingThread();
        own.insert(account.groups.begin(), account.groups.end());
        own.insert(account.gid);
    }
    std::istringstream groups(argv[12].substr(argv[12].find('=') + 1));
    std::set<gid_t> listed;
    for (gid_t g; groups >> g;) listed.insert(g);
    EXPECT_EQ(listed, own) << argv[12];
    EXPECT_EQ(listed.count(0), 0u);
    EXPECT_EQ(argv[13], "home=" + folder);
    EXPECT_EQ(argv[14], "pwd=" + folder);
    EXPECT_EQ(argv[15], accountMode());
    EXPECT_TRUE(leftovers().empty());
}

// The coder is the registered type's: a type the agent does not register
// (whose coders may read other files) never reaches the tool, and content
// that is not of its name's type makes no thumbnail.
TEST_F(DesktopThumbnailsTest, ToolReadsOnlyTheRegisteredTypesCoder) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    const std::string png = image("real.png", {"-size", "40x40", "xc:red"});
    for (const char* name : {"drawing.svg", "script.mvg", "notes.txt", "noextension"}) {
        SCOPED_TRACE(name);
        const std::string copy = root / (std::string("src/") + name);
        boost::filesystem::copy_file(png, copy);
        ::chmod(copy.c_str(), 0644);
        EXPECT_FALSE(asAccount(thumbnails, copy, request(20, 20)));
    }
    EXPECT_EQ(callCount(), 0u) << readAll(calls());

    const std::string disguised = root / "src/disguised.gif";
    boost::filesystem::copy_file(png, disguised);
    ::chmod(disguised.c_str(), 0644);
    EXPECT_FALSE(asAccount(thumbnails, disguised, request(20, 20)));
    EXPECT_EQ(callCount(), 1u);
    EXPECT_NE(readAll(calls()).find("\ngif:" ), std::string::npos) << readAll(calls());
    EXPECT_TRUE(leftovers().empty());
}

// Without an account there is no tool run: nothing runs as root.
TEST_F(DesktopThumbnailsTest, NoToolRunsAsRoot) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    const std::string png = image("root.png", {"-size", "40x40", "xc:red"});
    EXPECT_FALSE(thumbnails.getThumbnail(png, request(20, 20)));
    EXPECT_EQ(callCount(), 0u);
    EXPECT_TRUE(leftovers().empty());
}

// What the tool leaves as its output is read as the account: a link is not
// followed (here to a root-only file), a FIFO not waited on.
TEST_F(DesktopThumbnailsTest, ToolOutputIsReadAsTheAccount) {
    const std::string secret = root / "secret.jpg";
    boost::filesystem::copy_file(image("secret-source.jpg", {"-size", "30x30", "xc:red"}), secret);
    ::chmod(secret.c_str(), 0600);
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"link", "ln -s " + secret + " \"$out\"; ln -s " + secret + " \"${out%.jpg}-0.jpg\""},
        {"fifo", "mkfifo \"$out\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopThumbnails::resetProbe();
        writeText(root / "install/convert",
                  "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nfor a in \"$@\"; do out=$a; done\n" + c.body + "\n",
                  0755);
        DesktopThumbnails::Options o = options();
        o.toolTimeoutMillis = 10000;
        DesktopThumbnails thumbnails(o);
        const std::string png = image(std::string(c.name) + ".png", {"-size", "30x30", "xc:blue"});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(asAccount(thumbnails, png, request(20, 20)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(cache->getEntryCount(), 0u);
        EXPECT_TRUE(leftovers().empty());
    }
}

// A four-component JPEG is beyond the internal scaler: the tool takes it
// when external generation is active, else there is no thumbnail.
TEST_F(DesktopThumbnailsTest, JpegTheScalerRefusesFallsThroughToTheTool) {
    installRecordingTool();
    const std::string cmyk = image("print.jpg", {"-size", "200x100", "xc:blue", "-colorspace", "CMYK"});
    {
        DesktopThumbnails thumbnails(options());
        const auto thumb = asAccount(thumbnails, cmyk, request(100, 100));
        ASSERT_TRUE(thumb);
        EXPECT_EQ(sizeOf(*thumb), "JPEG 100x50");
        EXPECT_EQ(callCount(), 1u);
    }
    DesktopThumbnails::resetProbe();
    writeText(root / "cpuinfo", "bogomips\t: 500.00\n");
    DesktopThumbnails slow(options());
    ASSERT_EQ(slow.getMode(), DesktopThumbnails::MODE_JPEG);
    EXPECT_FALSE(asAccount(slow, cmyk, request(50, 50)));
    EXPECT_EQ(callCount(), 1u);
    EXPECT_TRUE(leftovers().empty());
}

// Requests of several threads at once each get their own temporary names.
TEST_F(DesktopThumbnailsTest, ConcurrentRequestsAllSucceed) {
    DesktopThumbnails thumbnails(options());
    // Widths that both generators scale to whole heights.
    const int widths[] = {100, 125, 200, 250};
    std::vector<std::string> sources;
    for (int i = 0; i < 4; ++i)
        sources.push_back(image("c" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"),
                                {"-size", std::to_string(widths[i]) + "x100", "xc:red"}));
    std::vector<std::unique_ptr<std::string>> results(sources.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sources.size(); ++i)
        threads.emplace_back([&, i] { results[i] = asAccount(thumbnails, sources[i], request(50, 500)); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < sources.size(); ++i) {
        ASSERT_TRUE(results[i]) << sources[i];
        EXPECT_EQ(sizeOf(*results[i]), "JPEG 50x" + std::to_string(5000 / widths[i])) << sources[i];
    }
    EXPECT_EQ(cache->getEntryCount(), sources.size());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DesktopThumbnailsTest, ToolThatFailsButWroteItsOutputStillGivesAThumbnail) {
    installRecordingTool("exit 3");
    DesktopThumbnails thumbnails(options());
    const std::string png = image("late.png", {"-size", "80x80", "xc:blue"});
    const auto thumb = asAccount(thumbnails, png, request(40, 40));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(sizeOf(*thumb), "JPEG 40x40");
}

TEST_F(DesktopThumbnailsTest, FailedOrStuckToolGivesNoThumbnailAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* body;
    } cases[] = {
        {"exit code, no output", "exit 4"},
        // A child of the tool holds on too: the whole group goes.
        {"past its time-out", "sleep 30 & sleep 30; exit 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopThumbnails::resetProbe();
        writeText(root / "install/convert",
                  std::string("#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n") + c.body + "\n", 0755);
        DesktopThumbnails::Options o = options();
        o.toolTimeoutMillis = 1000;
        DesktopThumbnails thumbnails(o);
        ASSERT_EQ(thumbnails.getMode(), DesktopThumbnails::MODE_ALL);
        const std::string png = image(std::string("fails.png"), {"-size", "30x30", "xc:red"});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(asAccount(thumbnails, png, request(20, 20)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(cache->getEntryCount(), 0u);
    }
}

// The mode decision: the tool's probe (status 0 or 1 counts), the CPU speed
// (BogoMIPS above 800.0, a missing line counts as fast).
TEST_F(DesktopThumbnailsTest, ModeFollowsTheProbeAndTheCpuSpeed) {
    struct Case {
        const char* name;
        const char* cpuinfo;
        int probeStatus;  // of the installation folder's tool; -1: none there
        bool noSystemTool;
        int mode;
    } cases[] = {
        {"fast", "bogomips\t: 4800.00\n", 0, false, 2},
        {"probe exits 1", "bogomips\t: 4800.00\n", 1, false, 2},
        {"exactly 800", "bogomips\t: 800.0\n", 0, false, 1},
        {"just above 800", "bogomips\t: 800.01\n", 0, false, 2},
        {"no bogomips line", "processor\t: 0\n", 0, false, 2},
        {"unreadable bogomips", "bogomips\t: fast\n", 0, false, 1},
        {"probe exits 2, system tool", "bogomips\t: 4800.00\n", 2, false, 2},
        {"no tool anywhere", "bogomips\t: 4800.00\n", -1, true, 1},
    };
    const char* path = ::getenv("PATH");
    const std::string savedPath = path ? path : "";
    TempDir emptyBin;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopThumbnails::resetProbe();
        writeText(root / "cpuinfo", c.cpuinfo);
        boost::filesystem::remove(root / "install/convert");
        if (c.probeStatus >= 0)
            writeText(root / "install/convert", "#!/bin/sh\nexit " + std::to_string(c.probeStatus) + "\n", 0755);
        DesktopThumbnails::Options o = options();
        if (c.noSystemTool) {
            o.systemToolFolder = emptyBin.path;
            ::setenv("PATH", emptyBin.path.c_str(), 1);
        }
        const int mode = DesktopThumbnails(o).getMode();
        ::setenv("PATH", savedPath.c_str(), 1);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(DesktopThumbnails::thumbnailsReported(), c.mode == 2);
        EXPECT_TRUE(DesktopThumbnails::jpegThumbnailsReported());
    }
}

TEST_F(DesktopThumbnailsTest, InstallationFolderIsNotProbedAgainOnceItHadNoTool) {
    DesktopThumbnails first(options());
    ASSERT_EQ(first.getMode(), DesktopThumbnails::MODE_ALL);
    installRecordingTool();
    DesktopThumbnails second(options());
    const std::string png = image("later.png", {"-size", "50x50", "xc:red"});
    ASSERT_TRUE(asAccount(second, png, request(20, 20)));
    EXPECT_EQ(callCount(), 0u) << "the system tool made it";
}

TEST_F(DesktopThumbnailsTest, OutOfRangeSizesAreRefusedBeforeAnyTool) {
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    const std::string png = image("sizes.png", {"-size", "50x50", "xc:red"});
    for (int64_t width : {int64_t(0), int64_t(-5), int64_t(1) << 32}) {
        SCOPED_TRACE(width);
        EXPECT_FALSE(asAccount(thumbnails, png, request(width, 20)));
        EXPECT_FALSE(asAccount(thumbnails, png, request(20, width)));
    }
    EXPECT_EQ(callCount(), 0u);
}

// The source is opened as the account: a file it may not read gets no
// thumbnail (also none from the cache), one it may read does; either way the
// thread goes on as the account.
TEST_F(DesktopThumbnailsTest, SourceIsOpenedAsTheAccount) {
    User& alice = *this->alice;
    installRecordingTool();
    DesktopThumbnails thumbnails(options());
    const std::string secretJpeg = image("secret.jpg", {"-size", "100x100", "xc:red"});
    const std::string secretPng = image("secret.png", {"-size", "100x100", "xc:red"});
    const std::string open = image("open.png", {"-size", "100x100", "xc:blue"});
    ::chmod(secretJpeg.c_str(), 0600);
    ::chmod(secretPng.c_str(), 0600);
    // Made for another account before: the cache holds the secret's thumbnail.
    const std::string bytes = readAll(secretJpeg);
    ASSERT_TRUE(cache->putThumbnail(secretPng, 50, 50, true, bytes.data(), bytes.size()));

    alice.impersonate();
    const auto deniedJpeg = thumbnails.getThumbnail(secretJpeg, request(50, 50));
    const auto deniedPng = thumbnails.getThumbnail(secretPng, request(50, 50));
    const auto denied = thumbnails.getThumbnail(root / "src", request(50, 50));
    const uid_t afterDenied = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    const auto allowed = thumbnails.getThumbnail(open, request(50, 50));
    const uid_t afterAllowed = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    User::revertThreadIdentity();

    EXPECT_FALSE(deniedJpeg);
    EXPECT_FALSE(deniedPng);
    EXPECT_FALSE(denied) << "a folder is no image";
    EXPECT_EQ(afterDenied, alice.getUid());
    ASSERT_TRUE(allowed);
    EXPECT_EQ(centreColour(*allowed), "blue");
    EXPECT_EQ(afterAllowed, alice.getUid());
    EXPECT_EQ(callCount(), 1u);
    // The cache and the temporary files stay the process's.
    struct stat st;
    ASSERT_EQ(::stat((root / "cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(leftovers().empty());
}

TEST(DesktopThumbnailsNames, AnimationFrameNameSitsBesideTheTemporaryFile) {
    EXPECT_EQ(DesktopThumbnails::animationFrameName("/tmp/x/.vessolin.thumbnail.7.jpg", 0),
              "/tmp/x/.vessolin.thumbnail.7-0.jpg");
    EXPECT_EQ(DesktopThumbnails::animationFrameName("/tmp/x/.vessolin.thumbnail.7.jpg", 12),
              "/tmp/x/.vessolin.thumbnail.7-12.jpg");
}

}  // namespace
