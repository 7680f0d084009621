/*
 * Checks archive packing, log bundles, HTTP Digest answers and scanner-command decisions by
 * comparing Utilities results with tools that share no code with it. Archives are read back
 * through unzip and Python's zipfile, digests are recomputed with OpenSSL, and scan results are
 * matched against real files in a temporary folder. The fixture supplies that folder, while the
 * table-driven tests walk rows of inputs and expected outcomes. The digest counter and the ZLog
 * settings are static state that outlives a single call, so digest tests compare with the value
 * before the call, and tests that set up ZLog run their bodies through runForked.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
using tov_shared::testing_support::makeTempDir;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;
using tov_shared::testing_support::pathExists;

namespace {

using testing_support::runForked;

// Runs a shell command and returns its standard output and exit code.
std::string run(const std::string& command, int* code = nullptr) {
    // popen hands the command to the shell, so callers must quote paths themselves. If the pipe
    // cannot be opened, the result is empty and code is left untouched, which is why callers start
    // it at -1.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    // Appending by byte count rather than as a C string keeps NUL bytes, so unpacked file contents
    // can be compared whole.
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    int status = ::pclose(pipe);
    // A command ended by a signal has no exit status; -1 keeps it apart from a successful 0.
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Reads an archive with Python's zipfile, written independently of minizip:
// one line per entry "name|size|Y-M-D h:m:s|local header version|zip64 extra".
std::string describeZip(const std::string& path) {
    // zipfile takes its entry list from the central directory, so the script also seeks to the
    // local header of the entry. Within those 30 fixed bytes the version sits at offset 4 and the
    // name and extra lengths at 26 and 28. The extra field is a chain of tag, length and data; tag
    // 1 marks zip64.
    std::string script =
        "import struct,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "f=open(sys.argv[1],'rb')\n"
        "for i in z.infolist():\n"
        "  f.seek(i.header_offset)\n"
        "  h=f.read(30)\n"
        "  ver=struct.unpack('<H',h[4:6])[0]\n"
        "  nl,el=struct.unpack('<HH',h[26:30])\n"
        "  f.read(nl)\n"
        "  ex=f.read(el)\n"
        "  z64=False\n"
        "  while len(ex)>=4:\n"
        "    t,l=struct.unpack('<HH',ex[:4])\n"
        "    z64=z64 or t==1\n"
        "    ex=ex[4+l:]\n"
        "  d='%04d-%02d-%02d %02d:%02d:%02d'%i.date_time\n"
        "  print('%s|%d|%s|%d|%s'%(i.filename,i.file_size,d,ver,'zip64' if z64 else 'zip32'))\n";
    std::string scriptPath = path + ".py";
    writeText(scriptPath, script);
    int code = -1;
    std::string out = run("python3 '" + scriptPath + "' '" + path + "' 2>&1", &code);
    ::unlink(scriptPath.c_str());
    // The prefix makes a failed script differ from an archive without entries, which gives an
    // empty string. Since stderr is merged into the output, the Python error appears in the test
    // message.
    return code == 0 ? out : "python failed: " + out;
}

// Returns the digest in lower-case hex, 32 characters for MD5. Two padded digits per byte matter:
// 0x0a must become "0a", or the text would be shorter than what Digest hashes in its next step.
std::string md5Independent(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Gives a test its own folder and removes it with all its contents afterwards. A failed assertion
// in SetUp skips the test body, so bodies can rely on dir being set. The folder path goes into
// shell commands between single quotes and so must not contain one itself.
class UtilitiesBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { run("rm -rf '" + dir + "'"); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// ---- archives ------------------------------------------------------------

TEST_F(UtilitiesBundleTest, ArchiveHoldsEveryFileUnderItsOwnNameWhenNamesDoNotMatch) {
    writeText(path("a.txt"), "alpha\n");
    // Three million bytes of 'q' with each seventh one replaced, so the data starts "aqqqqqqh" and
    // repeats after 182 bytes. It compresses well, yet lost or swapped stretches would show in the
    // full comparison below.
    std::string big(3 * 1000 * 1000, 'q');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    writeText(path("b.bin"), big);
    writeText(path("empty"), "");
    std::string zip = path("out.zip");
    // The target already holds text that is not an archive. It has to be replaced, not appended
    // to, for the unzip checks to end with code 0.
    writeText(zip, "an older file of the same name");

    // Two names for three files: ignored.
    int status = Utilities::compressFiles(zip, {path("a.txt"), path("b.bin"), path("empty")}, {"x", "y"},
                                          nullptr, nullptr);
    ASSERT_EQ(status, 0);
    int code = -1;
    std::string listing = run("unzip -l '" + zip + "'", &code);
    EXPECT_EQ(code, 0) << listing;
    EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("b.bin"), std::string::npos) << listing;
    std::string test = run("unzip -t '" + zip + "'", &code);
    EXPECT_EQ(code, 0) << test;
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
    // Compares the unpacked bytes themselves, which unzip -t cannot do: it only checks the archive
    // against its own checksums.
    EXPECT_EQ(run("unzip -p '" + zip + "' b.bin"), big);
    EXPECT_EQ(run("unzip -p '" + zip + "' a.txt"), "alpha\n");
    std::string description = describeZip(zip);
    EXPECT_NE(description.find("empty|0|"), std::string::npos) << description;
    EXPECT_NE(description.find("b.bin|3000000|"), std::string::npos) << description;
}

TEST_F(UtilitiesBundleTest, CallerNamesWithBackslashesBecomeSlashPathsAndMissingFilesAreSkipped) {
    writeText(path("one"), "1");
    writeText(path("two"), "22");
    std::string zip = path("named.zip");
    // Here names and files agree in number, so they pair by position. The missing second file
    // takes its name "never" with it, and "second.txt" must still go to the third file rather than
    // move up one place.
    int status = Utilities::compressFiles(zip, {path("one"), path("gone"), path("two")},
                                          {"top\\sub\\first.txt", "never", "second.txt"}, nullptr, nullptr);
    ASSERT_EQ(status, 0);
    std::string description = describeZip(zip);
    EXPECT_NE(description.find("top/sub/first.txt|1|"), std::string::npos) << description;
    EXPECT_NE(description.find("second.txt|2|"), std::string::npos) << description;
    EXPECT_EQ(description.find("never"), std::string::npos) << description;
    EXPECT_EQ(run("unzip -p '" + zip + "' top/sub/first.txt"), "1");
}

// A FIFO, a socket or a device among the files is skipped at once like a
// file that cannot be opened; the regular files are packed.
TEST_F(UtilitiesBundleTest, SpecialFilesAreSkippedWithoutBlocking) {
    runForked([&] {
        writeText(path("plain"), "plain");
        std::vector<std::string> files;
        for (const auto& special : testing_support::makeSpecialFiles(dir)) files.push_back(path(special.name));
        ASSERT_EQ(files.size(), 3u);
        // The regular file comes last, so finding it in the archive proves that packing got past
        // the three special ones.
        files.push_back(path("plain"));
        const std::string zip = path("special.zip");
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(Utilities::compressFiles(zip, files, {}, nullptr, nullptr), 0);
        // A plain blocking open of a FIFO for reading waits until a writer appears, and none does
        // here. The time limit catches a wait that the return value alone would not show.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
        const std::string description = describeZip(zip);
        // rfind with position 0 is a prefix test, so the entry name must be bare, without its
        // folder. The next check wants the first newline to be the last character, which means
        // exactly one entry.
        EXPECT_EQ(description.rfind("plain|5|", 0), 0u) << description;
        EXPECT_EQ(description.find('\n'), description.size() - 1) << description;
    }, 30);
}

TEST_F(UtilitiesBundleTest, EntryCarriesModificationTimeInLocalTime) {
    writeText(path("dated"), "d");
    std::tm when{};
    when.tm_year = 2019 - 1900;
    // Months count from zero, so 6 is July.
    when.tm_mon = 6;
    when.tm_mday = 14;
    when.tm_hour = 13;
    when.tm_min = 37;
    // An even second survives the DOS format, which stores half the value: 42 is kept as 21 and
    // read back as 42. An odd one could not match exactly.
    when.tm_sec = 42;
    // A negative value lets mktime work out whether daylight saving applies on that date, so the
    // expected local time holds in any time zone.
    when.tm_isdst = -1;
    struct utimbuf times;
    times.actime = times.modtime = std::mktime(&when);
    ASSERT_EQ(::utime(path("dated").c_str(), &times), 0);
    std::string zip = path("dated.zip");
    ASSERT_EQ(Utilities::compressFiles(zip, {path("dated")}, {}, nullptr, nullptr), 0);
    // DOS times have two-second steps.
    EXPECT_NE(describeZip(zip).find("dated|1|2019-07-14 13:37:42|"), std::string::npos) << describeZip(zip);
}

TEST_F(UtilitiesBundleTest, EmptyListGivesAnEmptyArchive) {
    std::string zip = path("empty.zip");
    ASSERT_EQ(Utilities::compressFiles(zip, {}, {}, nullptr, nullptr), 0);
    ASSERT_TRUE(pathExists(zip));
    EXPECT_EQ(describeZip(zip), "");
}

TEST_F(UtilitiesBundleTest, ArchiveThatCannotBeCreatedGivesOne) {
    writeText(path("a"), "a");
    // Code 1 stands for an archive that could not be created; aborted or broken-off packing gives
    // 4 in the tests below.
    EXPECT_EQ(Utilities::compressFiles(path("no/such/dir/x.zip"), {path("a")}, {}, nullptr, nullptr), 1);
}

// Script for abortCallback, handed over through its context pointer. Call numbers start at 1
// because the counter is raised before it is compared, so a field left at 0 never triggers.
struct AbortPlan {
    int calls = 0;
    int abortAt = 0;            // call number that answers true (0: never)
    std::string truncatePath;   // truncated at call truncateAt
    int truncateAt = 0;
    std::string archive;        // hard-linked to keepAs at call linkAt
    std::string keepAs;
    int linkAt = 0;
};

// Does its file changes before it returns, which places them between two steps of the packing: for
// instance after a file was measured but before its block is read.
bool abortCallback(void* context) {
    AbortPlan* plan = static_cast<AbortPlan*>(context);
    ++plan->calls;
    if (plan->calls == plan->truncateAt) {
        int rc = ::truncate(plan->truncatePath.c_str(), 10);
        (void)rc;
    }
    if (plan->calls == plan->linkAt) {
        int rc = ::link(plan->archive.c_str(), plan->keepAs.c_str());
        (void)rc;
    }
    // Uses >= so that the answer stays true once the abort point is reached, however often the
    // callback is asked again.
    return plan->abortAt != 0 && plan->calls >= plan->abortAt;
}

// With two files of 1000 bytes the calls fall as follows: 1 before f1, 2 before its block, 3
// before f2, 4 before its block. Aborting at 3 therefore leaves f1 already packed, and truncating
// at 4 cuts f2 to 10 bytes after 1000 were announced. In all three cases the result is 4 and no
// partial archive remains.
TEST_F(UtilitiesBundleTest, AbortAndShrinkingFileRemoveTheArchive) {
    writeText(path("f1"), std::string(1000, 'a'));
    writeText(path("f2"), std::string(1000, 'b'));
    struct Case {
        const char* what;
        int abortAt;
        int truncateAt;
    } cases[] = {
        {"abort at the first check", 1, 0},
        {"abort before the second file", 3, 0},
        {"second file shrinks after it was measured", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the full length, so that a row does not depend on whether an earlier one
        // truncated the file.
        writeText(path("f2"), std::string(1000, 'b'));
        AbortPlan plan;
        plan.abortAt = c.abortAt;
        plan.truncateAt = c.truncateAt;
        plan.truncatePath = path("f2");
        std::string zip = path("aborted.zip");
        EXPECT_EQ(Utilities::compressFiles(zip, {path("f1"), path("f2")}, {}, abortCallback, &plan), 4);
        EXPECT_FALSE(pathExists(zip));
    }
    // Checks: before each file and before each block; two one-block files.
    AbortPlan counting;
    ASSERT_EQ(Utilities::compressFiles(path("all.zip"), {path("f1"), path("f2")}, {}, abortCallback, &counting), 0);
    // Pins the call numbers that the table above and the zip64 test rely on. If packing asked more
    // or less often, their abort points would land on other steps.
    EXPECT_EQ(counting.calls, 4);
}

// The zip64 choice follows the size measured when the file is opened: a
// sparse file of 4 GiB costs no disk space, and the abort after its entry
// header was written keeps the run short. A hard link keeps the archive that
// the abort removes.
TEST_F(UtilitiesBundleTest, FilesOfFourGibibytesGetZip64Entries) {
    writeText(path("small"), "small");
    std::string big = path("big.sparse");
    writeText(big, "");
    // 4 GiB is 4294967296, one more than a 32-bit size field can hold, so this is the smallest
    // size that needs zip64.
    ASSERT_EQ(::truncate(big.c_str(), 4LL * 1024 * 1024 * 1024), 0);
    AbortPlan plan;
    plan.archive = path("z64.zip");
    plan.keepAs = path("z64-kept.zip");
    plan.linkAt = 1;   // the archive exists from the start
    plan.abortAt = 4;  // before the big file's first block
    EXPECT_EQ(Utilities::compressFiles(plan.archive, {path("small"), big}, {}, abortCallback, &plan), 4);
    EXPECT_FALSE(pathExists(plan.archive));
    // Removing the archive drops only one of its two names; the linked one still shows all that
    // was written after call 1. That zipfile can list it also shows that the central directory was
    // written despite the abort.
    ASSERT_TRUE(pathExists(plan.keepAs));
    std::string description = describeZip(plan.keepAs);
    EXPECT_NE(description.find("small|5|"), std::string::npos) << description;
    // The small entry needs version 20 and carries no zip64 field, while the big one needs 45 and
    // does: the choice is made per entry, not for the whole archive.
    EXPECT_NE(description.find("|20|zip32"), std::string::npos) << description;
    EXPECT_NE(description.find("big.sparse|"), std::string::npos) << description;
    EXPECT_NE(description.find("|45|zip64"), std::string::npos) << description;
}

TEST_F(UtilitiesBundleTest, LogBundlePacksTheLogFilesOfTheLogFolder) {
    runForked([&] {
        ZLog::setCustomLogPath(dir);
        writeText(path("agent.0.log"), "line one\n");
        writeText(path("other.1.LOG"), "line two\n");
        writeText(path("notes.txt"), "not a log\n");
        // An empty name falls back to bundle.zip in the log folder. The extension is matched
        // without regard to case, so other.1.LOG goes in, and both logs are 9 bytes with their
        // newline.
        ASSERT_TRUE(Utilities::createLogBundle(""));
        std::string description = describeZip(path("bundle.zip"));
        EXPECT_NE(description.find("agent.0.log|9|"), std::string::npos) << description;
        EXPECT_NE(description.find("other.1.LOG|9|"), std::string::npos) << description;
        EXPECT_EQ(description.find("notes.txt"), std::string::npos) << description;
        ASSERT_TRUE(Utilities::createLogBundle("named.zip"));
        EXPECT_TRUE(pathExists(path("named.zip")));
    });
}

// ---- HTTP Digest -----------------------------------------------------------

struct DigestCase {
    const char* what;
    const char* algorithm;
    const char* qop;
    const char* expectedQops;  // nullptr: not set
    bool counted;
};

// The rows cover how qop is read: blanks are trimmed, the first of several entries wins, and its
// spelling is kept. An unknown value such as "token" is still reported in qops, but the answer
// uses the short formula and the counter stands still.
const DigestCase kDigestCases[] = {
    {"no qop", "MD5", "", nullptr, false},
    {"auth", "MD5", "auth", "auth", true},
    {"auth with blanks", "", "  auth  ", "auth", true},
    {"auth-int first", "MD5", "auth-int,auth", "auth-int", true},
    {"MD5-sess in small letters", "md5-sess", "auth", "auth", true},
    {"MD5-sess without qop", "MD5-SESS", "", nullptr, false},
    {"unknown qop", "MD5", "token", "token", false},
    {"AUTH-INT in capitals", "MD5", "AUTH-INT", "AUTH-INT", true},
};

TEST(UtilitiesDigestTest, AnswersMatchAnIndependentComputation) {
    for (const DigestCase& c : kDigestCases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> params = {
            {"user", "Mufasa"},   {"password", "Circle Of Life"}, {"realm", "testrealm@host.com"},
            {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},      {"uri", "files.example.net:443"},
            {"algorithm", c.algorithm}, {"qop", c.qop},           {"body", "entity body"},
        };
        // Must be read before the call, since the answer carries the current value and only then
        // raises it for the next one.
        uint64_t before = Utilities::digest_nonce_counter;
        std::string response = Utilities::digestAuthorization(params);

        // Room for the 16 hex digits of a full 64-bit value and the terminator. Padding is to
        // eight digits, so 1 becomes "00000001". The counter is reported even in rows that do not
        // use it.
        char counter[17];
        std::snprintf(counter, sizeof(counter), "%08llx", static_cast<unsigned long long>(before));
        EXPECT_EQ(params["counter"], counter);
        EXPECT_EQ(Utilities::digest_nonce_counter, before + (c.counted ? 1 : 0));
        const std::string cnonce = params["cnonce"];
        ASSERT_EQ(cnonce.size(), 16u);
        for (char ch : cnonce) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/');
        if (c.expectedQops) {
            EXPECT_EQ(params["qops"], c.expectedQops);
        } else {
            // Uses count because operator[] would itself insert the key.
            EXPECT_EQ(params.count("qops"), 0u);
        }

        std::string ha1 = md5Independent("Mufasa:testrealm@host.com:Circle Of Life");
        std::string algorithm = c.algorithm;
        for (char& ch : algorithm) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The session variant hashes HA1 again with nonce and cnonce. The cnonce differs from call
        // to call, so it has to come from the params that the call filled in.
        if (algorithm == "md5-sess")
            ha1 = md5Independent(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + cnonce);
        std::string qops = c.expectedQops ? c.expectedQops : "";
        std::string lowerQops = qops;
        for (char& ch : lowerQops) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The method is CONNECT, with host and port as the uri. For auth-int the hash of the body
        // is appended, and AUTH-INT in capitals counts as well, although the response hashes the
        // qop as it was spelled.
        std::string a2 = "CONNECT:files.example.net:443";
        if (lowerQops == "auth-int") a2 += ":" + md5Independent("entity body");
        std::string ha2 = md5Independent(a2);
        std::string expected =
            c.counted ? md5Independent(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + counter + ":" + cnonce + ":" +
                                       qops + ":" + ha2)
                      : md5Independent(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2);
        EXPECT_EQ(response, expected);
    }
}

TEST(UtilitiesDigestTest, ConsecutiveQopAnswersCountUpAndMissingKeysReadEmpty) {
    std::map<std::string, std::string> first = {{"qop", "auth"}};
    std::map<std::string, std::string> second = {{"qop", "auth"}};
    Utilities::digestAuthorization(first);
    Utilities::digestAuthorization(second);
    // The counter is hex text: read as decimal, "0000000a" would stop at the letter and give 0.
    EXPECT_EQ(std::stoull(second["counter"], nullptr, 16), std::stoull(first["counter"], nullptr, 16) + 1);
    EXPECT_NE(first["cnonce"], second["cnonce"]);
    // Checked before operator[] is used on the key, so the entry must have been added by
    // digestAuthorization itself.
    EXPECT_EQ(first.count("user"), 1u);
    EXPECT_EQ(first["user"], "");
}

// Runs without the fixture, so it creates its folder and removes it after runForked returns.
TEST(UtilitiesDigestTest, CounterStartsAtOneAndTraceLinesHideSecrets) {
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    runForked([&] {
        EXPECT_GE(Utilities::digest_nonce_counter, 1u);
        ZLog::setCustomLogPath(dir);
        ZLog::init("digest", true, false, LOG_TRACE, 3, 1 << 20);
        std::map<std::string, std::string> params = {
            {"user", "alice"}, {"password", "S3cretPassw0rd"}, {"realm", "proxy"}, {"nonce", "n0nce"},
            {"uri", "host:443"}, {"algorithm", "MD5-sess"}, {"qop", "auth"}};
        std::string response = Utilities::digestAuthorization(params);
        // Lines must be on disk before the file is read back. Otherwise the searches for secrets
        // could pass on a log that is merely incomplete.
        ZLog::flush();
        std::string log = readAll(dir + "/digest.0.log");
        std::string ha1 = md5Independent("alice:proxy:S3cretPassw0rd");
        std::string sessHa1 = md5Independent(ha1 + ":n0nce:" + params["cnonce"]);
        EXPECT_NE(log.find("HA1 Plain: alice:proxy:xxxxxxxxxxxxxx"), std::string::npos) << log;
        EXPECT_NE(log.find("Response MD5: " + response), std::string::npos) << log;
        EXPECT_EQ(log.find("S3cretPassw0rd"), std::string::npos) << log;
        // HA1 is as sensitive as the password, because whoever knows it can compute valid answers
        // for this user and realm. The session form is checked for the same reason.
        EXPECT_EQ(log.find(ha1), std::string::npos) << log;
        EXPECT_EQ(log.find(sessHa1), std::string::npos) << log;
        ZLog::shutdown();
    });
    run("rm -rf '" + dir + "'");
}

// ---- antivirus test ---------------------------------------------------------

struct ScanCase {
    const char* what;
    const char* command;  // %FILEPATH% is the file
    const char* fileName;
    const char* filters;
    uint64_t maxSize;
    bool removeRejected;
    bool mayStay;
    bool removed;
};

// Exit code 0 means the file may stay; anything else rejects it, including the shell's 127 for a
// missing scanner. The content is 20 bytes, so a limit of 5 rejects it even though "true" would
// pass, 1000 does not, and 0 means no limit. A matching filter exempts the file from the scan:
// with "false" as the command, f.txt can only stay because "TXT" matched and nothing ran. A file
// without an extension matches no filter and is scanned.
const ScanCase kScanCases[] = {
    {"empty template", "", "f.bin", "", 0, true, true, false},
    {"clean scan", "test -f %FILEPATH%", "f.bin", "", 0, true, true, false},
    {"the template sees the path", "grep -q MARKER %FILEPATH%", "f.bin", "", 0, true, true, false},
    {"hit kept", "grep -q ABSENT %FILEPATH%", "f.bin", "", 0, false, false, false},
    {"hit removed", "grep -q ABSENT %FILEPATH%", "f.bin", "", 0, true, false, true},
    {"scanner missing", "/nonexistent/scanner %FILEPATH%", "f.bin", "", 0, false, false, false},
    {"too large kept", "true", "f.bin", "", 5, false, false, false},
    {"too large removed", "true", "f.bin", "", 5, true, false, true},
    {"size limit not reached", "true", "f.bin", "", 1000, true, true, false},
    {"filter in capitals", "false", "f.txt", "exe,,TXT", 0, true, true, false},
    {"filter that does not match", "false", "f.txt", "exe,zip", 0, false, false, false},
    {"no extension", "false", "noext", "txt", 0, false, false, false},
};

TEST_F(UtilitiesBundleTest, VirusScanDecisionTable) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(c.what);
        std::string file = path(c.fileName);
        // Written anew for each row, since the row before may have deleted it and leftovers are
        // unlinked at the end of the loop.
        writeText(file, "content with MARKER\n");
        EXPECT_EQ(Utilities::virusScan(c.command, file, c.removeRejected, c.filters, c.maxSize), c.mayStay);
        EXPECT_EQ(pathExists(file), !c.removed);
        ::unlink(file.c_str());
    }
}

// The path reaches the scanner as one word, whatever it holds and however
// the template quotes the placeholder: the scanner below sees exactly one
// argument, the file itself.
TEST_F(UtilitiesBundleTest, VirusScanHandsThePathOverAsOneWord) {
    const std::string scanner = path("scan one.sh");
    // Succeeds only with exactly one argument that names a file holding MARKER. A path split at a
    // blank gives more arguments, and one altered by the shell names no such file.
    writeText(scanner, "#!/bin/sh\n[ \"$#\" -eq 1 ] && grep -q MARKER \"$1\"\n");
    ::chmod(scanner.c_str(), 0755);
    // Holds characters that act differently inside and outside quotes: blanks, a variable,
    // backticks, a backslash and both kinds of quote. No single way of quoting in the template
    // would protect them all.
    const std::string folder = path("install dir $HOME `x` \\ it's \"q\"");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/vessolin connector";
    writeText(file, "content with MARKER\n");
    const std::string quotedScanner = "'" + scanner + "'";
    // The placeholder appears bare, in double quotes and in single quotes. The last template uses
    // it twice around a pipe, so both places must be filled in and the shell syntax between them
    // must keep working.
    for (const std::string& command :
         {quotedScanner + " %FILEPATH%", quotedScanner + " \"%FILEPATH%\"", quotedScanner + " '%FILEPATH%'",
          "cat %FILEPATH% | grep -q MARKER && " + quotedScanner + " %FILEPATH%"}) {
        EXPECT_TRUE(Utilities::virusScan(command, file, false, "", 0)) << command;
        EXPECT_TRUE(pathExists(file));
    }
    // The quoting does not turn a hit into a pass.
    EXPECT_FALSE(Utilities::virusScan("grep -q ABSENT %FILEPATH%", file, false, "", 0));
}

}  // namespace
}  // namespace tov_shared
