/*
 * Checks the charset guesser both on memory buffers and on files, using fixture texts plus files
 * built at run time. UTF-8 is also the fallback answer, so a UTF-8 result alone does not show that
 * detection worked; the Latin-1 cases and the log test tell the two apart. Latin-1 guesses are
 * matched by family, since several single-byte sets fit the same bytes.
 */
#include "chardet/CharDetection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace tov_shared {
namespace {

std::string fixture(const std::string& name) { return std::string(TEST_SOURCE_DIR) + "/fixtures/" + name; }

// A file that cannot be opened reads as an empty string, with no error raised.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// rfind with position 0 can match only at the start, so this is a prefix test: "windows-1252"
// passes, "x-ISO-8859-1" does not.
bool isSingleByteLatinSet(const std::string& name) {
    return name.rfind("ISO-8859-", 0) == 0 || name.rfind("windows-125", 0) == 0;
}

TEST(CharDetectionTest, FixtureFiles) {
    EXPECT_EQ(CharDetection::detectFile(fixture("utf8.txt")), "UTF-8");
    std::string latin1 = CharDetection::detectFile(fixture("latin1.txt"));
    EXPECT_TRUE(isSingleByteLatinSet(latin1)) << latin1;
    EXPECT_EQ(CharDetection::detectFile(fixture("empty.txt")), "UTF-8");
    EXPECT_EQ(CharDetection::detectFile(fixture("no-such-file.txt")), "UTF-8");
    EXPECT_EQ(CharDetection::detectFile(TEST_SOURCE_DIR), "UTF-8");  // a folder
}

TEST(CharDetectionTest, Buffers) {
    std::string utf8 = readText(fixture("utf8.txt"));
    // Without this stop, an unreadable fixture would still pass the next check, because empty
    // input also yields UTF-8.
    ASSERT_FALSE(utf8.empty());
    EXPECT_EQ(CharDetection::detect(utf8.data(), utf8.size()), "UTF-8");
    std::string latin1 = readText(fixture("latin1.txt"));
    EXPECT_TRUE(isSingleByteLatinSet(CharDetection::detect(latin1.data(), latin1.size())));
    EXPECT_EQ(CharDetection::detect("", 0), "UTF-8");
    // A null pointer is allowed here only because zero length returns before the data is touched.
    EXPECT_EQ(CharDetection::detect(nullptr, 0), "UTF-8");
    // Only the given bytes count: a Latin-1 tail beyond the length is not seen.
    std::string mixed = utf8 + latin1;
    EXPECT_EQ(CharDetection::detect(mixed.data(), utf8.size()), "UTF-8");
    // The detector gives no result for these bytes.
    EXPECT_EQ(CharDetection::detect("\x81\x82\x83\x84\x85", 5), "UTF-8");
}

// Only the first MiB is examined: ASCII text followed by Latin-1 bytes past
// that mark reads as ASCII, while the same bytes inside the mark do not.
TEST(CharDetectionTest, FileIsJudgedByItsFirstMebibyte) {
    const testing_support::TempDir folder;
    const std::string dir = folder.path;
    std::string latin1 = readText(fixture("latin1.txt"));
    std::string ascii = "Plain ASCII words on a line.\n";
    std::string head;
    while (head.size() + ascii.size() <= CharDetection::kMaxFileBytes) head += ascii;
    // Pads to exactly the limit: 36,157 lines of 29 bytes make 1,048,553, so 23 spaces are added
    // and the appended Latin-1 text starts at the first unread byte.
    head.append(CharDetection::kMaxFileBytes - head.size(), ' ');
    {
        std::ofstream out(dir + "/late.txt", std::ios::binary);
        out << head << latin1;
    }
    {
        std::ofstream out(dir + "/early.txt", std::ios::binary);
        // Drops as many bytes as the Latin-1 text adds, so its last byte is the last one read. The
        // fixture must be shorter than the head.
        out << head.substr(0, head.size() - latin1.size()) << latin1;
    }
    std::string late = CharDetection::detectFile(dir + "/late.txt");
    std::string early = CharDetection::detectFile(dir + "/early.txt");
    EXPECT_FALSE(isSingleByteLatinSet(late)) << late;
    EXPECT_TRUE(isSingleByteLatinSet(early)) << early;
}

TEST(CharDetectionTest, LogLines) {
    const testing_support::TempDir folder;
    const std::string dir = folder.path;
    testing_support::runForked([&] {
        ZLog::setCustomLogPath(dir);
        ZLog::init("cd", true, false, LOG_TRACE, 3, 1 << 20);
        // One byte 0x80: windows-1252 at confidence 0.5.
        std::string single = CharDetection::detect("\x80", 1);
        CharDetection::detect("\x81\x82\x83\x84\x85", 5);
        CharDetection::detectFile(fixture("utf8.txt"));
        // Lines are queued for another thread to write, so the file is complete only after the
        // flush.
        ZLog::flush();
        std::string log = readText(dir + "/cd.0.log");
        EXPECT_NE(log.find("Checking data heuristically, data size = 1 ,default char set = UTF-8"), std::string::npos)
            << log;
        // With no result or a guess below 0.2 the name stays UTF-8 and no such lines are logged,
        // so they are expected only for another name.
        if (single != "UTF-8") {
            EXPECT_NE(log.find("detected = true"), std::string::npos) << log;
            EXPECT_NE(log.find("Encoding detected=" + single + ", confidence=50%"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("Failed to detect char set!"), std::string::npos) << log;
        EXPECT_NE(log.find("Detecting character set, file=" + fixture("utf8.txt")), std::string::npos) << log;
        // The percentage is truncated, not rounded: 0.995 prints as 99%.
        EXPECT_NE(log.find("Encoding detected=UTF-8, confidence=99%"), std::string::npos) << log;
        EXPECT_NE(log.find("Detected character set=UTF-8"), std::string::npos) << log;
        ZLog::shutdown();
    });
}

}  // namespace
}  // namespace tov_shared
