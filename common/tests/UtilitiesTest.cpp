// System texts, User-Agent, compression, MD5, version names and byte order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/FileTools.h"
#include "common/Utilities.h"
#include "common/ZavicLibrary.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out and frees the buffer with delete[] on return. The length is a reference
// because callers write take(compress(..., length), length): the order in which the two arguments
// are evaluated is not fixed, and a copy made before the compressing call would still hold 0.
Bytes take(uint8_t* data, const uint64_t& length) {
    std::unique_ptr<uint8_t[]> owner(data);
    return Bytes(data, data + length);
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The standard fixes the output of mt19937 for a given seed, so equal size and seed give equal
// bytes in each run. The "random" and "random again" cases below rely on that.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

using testing_support::TempDir;

// The chosen array is copied into the returned string before the local struct goes away.
std::string uname(bool release) {
    utsname u;
    ::uname(&u);
    return release ? u.release : u.sysname;
}

// The kernel's own texts, read apart from the system call the code uses.
std::string kernelText(const char* name) {
    std::string text = testing_support::readAll(std::string("/proc/sys/kernel/") + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(UtilitiesSystem, OsTexts) {
    EXPECT_EQ(Utilities::getOsName(), "Linux");
    EXPECT_EQ(Utilities::getOsName(), kernelText("ostype"));
    // The architecture set below is process-wide state, so this part runs through runForked to
    // keep it from the tests that follow.
    testing_support::runForked([] {
        EXPECT_EQ(Utilities::getOsDescription(), "Linux " + kernelText("osrelease") + " x86_64");
        Utilities::setSystemOsArch("armv7l");
        EXPECT_EQ(Utilities::getSystemOsArch(), "armv7l");
        EXPECT_EQ(Utilities::getOsDescription(), "Linux " + kernelText("osrelease") + " armv7l");
    });
}

// The installation folder is the parent of the application folder.
void installInto(const TempDir& dir) {
    std::filesystem::create_directory(dir / "app");
    FileTools::setPaths((dir / "vessolin.connector"), "app");
}

TEST(UtilitiesAgent, ExactFormWithAndWithoutMarker) {
    TempDir dir;
    testing_support::runForked([&] {
        installInto(dir);
        const std::string os = uname(false) + " " + uname(true) + " x86_64";
        // With no marker in the folder the version falls back to 2.0.0, and the number after the
        // slash is its major part.
        EXPECT_EQ(Utilities::getUserAgent(),
                  "VessolinTovane/2 (none; " + os + ") NQ (Release; 2.0.0)");

        // The version stands in the marker's name alone: this file holds a newline, the 4.0.1
        // marker below is empty, and both count.
        testing_support::writeText(dir / "vessolin.version.3.1.4", "\n");
        testing_support::writeText(dir / "vessolin.version.2.0", "\n");  // not a version name
        Utilities::setSystemOsArch("");     // inputs set again: computed again
        EXPECT_EQ(Utilities::getUserAgent(),
                  "VessolinTovane/3 (none; " + os + ") NQ (Release; 3.1.4)");

        // The flag takes effect in the next text without any input being set again.
        ZavicLibrary::debug = true;
        EXPECT_EQ(Utilities::getUserAgent(), "VessolinTovane/3 (none; " + os + ") NQ (Debug; 3.1.4)");
        // A product built by name shows the given version twice, after the slash and at the end,
        // and takes nothing from the marker.
        EXPECT_EQ(Utilities::buildUserAgent("Product", "7"), "Product/7 (none; " + os + ") NQ (Debug; 7)");

        // The setter returns the custom text it replaces. While one is set, it stands for the
        // whole result of both getUserAgent and buildUserAgent, product and version included.
        EXPECT_EQ(Utilities::setCustomAgent("Custom/1"), "");
        EXPECT_EQ(Utilities::getUserAgent(), "Custom/1");
        EXPECT_EQ(Utilities::buildUserAgent("Product", "7"), "Custom/1");
        // Clearing the custom text brings back the computed form, with the debug flag and the
        // marker still applied.
        EXPECT_EQ(Utilities::setCustomAgent(""), "Custom/1");
        EXPECT_EQ(Utilities::getUserAgent(), "VessolinTovane/3 (none; " + os + ") NQ (Debug; 3.1.4)");

        // An update installed while the process runs: the next text names it.
        std::filesystem::remove(dir / "vessolin.version.3.1.4");
        testing_support::writeText(dir / "vessolin.version.4.0.1", "");
        EXPECT_EQ(Utilities::getUserAgent(), "VessolinTovane/4 (none; " + os + ") NQ (Debug; 4.0.1)");
    });
}

TEST(UtilitiesVersion, HighestMarkerWins) {
    TempDir dir;
    testing_support::runForked([&] {
        installInto(dir);
        // With no marker in the folder the caller's fallback comes back unchanged.
        EXPECT_EQ(Utilities::getVersionFromFiles("9.9.9"), "9.9.9");
        // Each of the three malformed or foreign names carries a number above 10.0.1, so accepting
        // any of them would change the result. Among the valid ones, text order would pick 3.0.0,
        // since '3' sorts after '1'.
        for (const char* name : {"vessolin.version.2.9.0", "vessolin.version.10.0.1",
                                 "vessolin.version.3.0.0", "vessolin.version.11.x.0",
                                 "vessolin.version.99.0.0.1", "other.version.50.0.0"}) {
            testing_support::writeText(dir / name, "\n");
        }
        // Numeric order, not the listing's or the text's.
        EXPECT_EQ(Utilities::getVersionFromFiles("9.9.9"), "10.0.1");
    });
}

struct VersionNameCase {
    const char* name;
    // When true, the name must end in .exe, in either case, after its three numbers.
    bool withExe;
    bool expected;
};

TEST(UtilitiesVersion, VersionFileNames) {
    const std::string prefix = "vessolin.version.";
    // A name passes with the exact prefix and three numbers. Each number must fit 64 bits:
    // 18446744073709551615 is the largest that does, and one more is refused. A sign before a
    // digit is accepted, a space is not. "2.0." has only two numbers because nothing follows its
    // last dot, and "2.0.exe" has two once the suffix is taken off.
    const VersionNameCase cases[] = {
        {"vessolin.version.2.0.0", false, true},
        {"vessolin.version.2..0.0", false, true},  // adjacent dots are one separator
        {"vessolin.version.+2.-0.0", false, true},
        {"vessolin.version.18446744073709551615.0.0", false, true},
        {"vessolin.version.18446744073709551616.0.0", false, false},
        {"vessolin.version.2.0", false, false},
        {"vessolin.version.2.0.0.1", false, false},
        {"vessolin.version.2.x.0", false, false},
        {"vessolin.version.2.0.", false, false},
        {"vessolin.version.2. 0.0", false, false},
        {"vessolin.version.", false, false},
        {"Vessolin.version.2.0.0", false, false},
        {"vessolin.version.2.0.0.exe", true, true},
        {"vessolin.version.2.0.0.EXE", true, true},
        {"vessolin.version.2.0.0", true, false},
        {"vessolin.version.2.0.exe", true, false},
    };
    for (const VersionNameCase& c : cases) {
        EXPECT_EQ(Utilities::isVersionFileName(prefix, c.name, c.withExe), c.expected)
            << c.name << " withExe=" << c.withExe;
    }
}

// Gives the command's exit code, or -1 when the shell did not exit normally or could not be
// started. The command goes through the shell, with its output discarded.
int runTool(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UtilitiesCompression, GzipStreamsPassTheGzipTool) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"text", textBytes(R"({"status":"OK","items":[1,2,3]})")},
        {"repetitive", Bytes(200000, 'a')},
        {"incompressible", randomBytes(100000, 1)},
    };
    for (const Case& c : cases) {
        uint64_t length = 0;
        Bytes gz = take(Utilities::gzipCompress(c.data.data(), c.data.size(), length), length);
        // A gzip stream has at least a 10-byte header and an 8-byte trailer. Stopping here also
        // keeps the two index reads below within the buffer.
        ASSERT_GE(gz.size(), 18u) << c.name;
        EXPECT_EQ(gz[0], 0x1f);
        EXPECT_EQ(gz[1], 0x8b);
        // The suffix is added after the path is joined. gzip removes it when unpacking, so the
        // result appears as dir / c.name.
        const std::string path = (dir / std::string(c.name) + ".gz");
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before gzip opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()),
                                                    static_cast<std::streamsize>(gz.size()));
        EXPECT_EQ(runTool("gzip -t " + path), 0) << c.name;
        // -k keeps the .gz file and -f overwrites an existing output.
        ASSERT_EQ(runTool("gzip -dkf " + path), 0) << c.name;
        EXPECT_EQ(readFile(dir / c.name), c.data) << c.name;
    }
}

TEST(UtilitiesCompression, ZlibReservesTheFrameHeader) {
    const Bytes data = textBytes(std::string(5000, 'x') + "tail");
    uint64_t plainLength = 0, framedLength = 0;
    Bytes plain = take(Utilities::zlibCompress(data.data(), data.size(), plainLength, false), plainLength);
    // With the last argument true, the buffer starts with 8 bytes kept free for the frame header
    // and the zlib stream follows. The reported length covers the stream only, so the buffer holds
    // 8 + framedLength bytes.
    uint8_t* framed = Utilities::zlibCompress(data.data(), data.size(), framedLength, true);
    std::unique_ptr<uint8_t[]> owner(framed);
    ASSERT_EQ(framedLength, plainLength);
    EXPECT_EQ(Bytes(framed + 8, framed + 8 + framedLength), plain);
    Bytes back(data.size());
    // Goes in as the room available and comes out as the number of bytes unpacked.
    uLongf backLength = back.size();
    ASSERT_EQ(uncompress(back.data(), &backLength, framed + 8, framedLength), Z_OK);
    EXPECT_EQ(backLength, data.size());
    EXPECT_EQ(back, data);

    uint64_t emptyLength = 0;
    // Null input of length zero must still give a complete zlib stream, one that unpacks to
    // nothing.
    Bytes empty = take(Utilities::zlibCompress(nullptr, 0, emptyLength, false), emptyLength);
    uLongf zero = 0;
    uint8_t sink = 0;
    EXPECT_EQ(uncompress(&sink, &zero, empty.data(), empty.size()), Z_OK);
}

// The kept per-thread streams must give what a stream made for the call
// gives: the wire's compressed bytes are the system's own.
Bytes freshZlib(const Bytes& data) {
    // compressBound is the worst case for this input size, so compress2 cannot run out of room. It
    // then sets length to the size really used.
    uLongf length = compressBound(data.size());
    Bytes out(length);
    // An empty vector may return a null data pointer, so zlib gets a valid address instead.
    static const uint8_t none = 0;
    // Level 9 has to match the level used by the tested code: another level could give different
    // bytes that still unpack correctly.
    EXPECT_EQ(compress2(out.data(), &length, data.empty() ? &none : data.data(), data.size(), 9), Z_OK);
    out.resize(length);
    return out;
}

Bytes freshGzip(const Bytes& data) {
    z_stream stream;
    // Zeroed allocator fields make zlib use its default allocation functions, and they must be set
    // before deflateInit2.
    std::memset(&stream, 0, sizeof(stream));
    // Window bits 31 are 15 + 16: a 32 KiB window with a gzip header and trailer instead of the
    // zlib ones. These settings must match the tested code's for the bytes to be equal.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The output must hold everything at once, because the single deflate call below has to reach
    // Z_STREAM_END.
    Bytes out(deflateBound(&stream, data.size()) + 32);
    static const uint8_t none = 0;
    stream.next_in = const_cast<Bytef*>(data.empty() ? &none : data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Text much like a listing reply: repetitive keys, varying names.
Bytes listingLike(size_t entries) {
    std::string text = "[";
    // 100003 is prime, so the names do not repeat for fewer entries than that: entry 1 gives
    // file-7919, and entry 13 gives 102947 % 100003, file-2944.
    for (size_t i = 0; i < entries; ++i)
        text += "{\"name\":\"file-" + std::to_string(i * 7919 % 100003) + ".txt\",\"size\":" +
                std::to_string(i * 31) + ",\"writable\":true},";
    text += "]";
    return textBytes(text);
}

TEST(UtilitiesCompression, RepeatedCallsGiveTheBytesOfAFreshStream) {
    // In this order on one thread, so each case runs on a stream left by
    // the one before it: a short input right after a large one included.
    const struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x5a}},
        {"repetitive", Bytes(300000, 'a')},
        {"random", randomBytes(70000, 7)},
        {"listing", listingLike(20000)},
        {"5 MiB mixed", [] {
             Bytes big = randomBytes(5u << 20, 3);
             // Overwriting every third byte leaves the data partly compressible, between the
             // repetitive and the random cases.
             for (size_t i = 0; i < big.size(); i += 3) big[i] = 'x';
             return big;
         }()},
        {"small after large", textBytes("{\"rsp\":\"OK\"}\n")},
        {"empty again", {}},
        {"random again", randomBytes(70000, 7)},
    };
    // The second round also runs the first case on streams already used by the last one.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            uint64_t length = 0;
            EXPECT_EQ(take(Utilities::zlibCompress(c.data.data(), c.data.size(), length, false), length),
                      freshZlib(c.data))
                << c.name;
            uint8_t* framed = Utilities::zlibCompress(c.data.data(), c.data.size(), length, true);
            std::unique_ptr<uint8_t[]> owner(framed);
            EXPECT_EQ(Bytes(framed + 8, framed + 8 + length), freshZlib(c.data)) << c.name;
            EXPECT_EQ(take(Utilities::gzipCompress(c.data.data(), c.data.size(), length), length),
                      freshGzip(c.data))
                << c.name;
        }
    }
}

TEST(UtilitiesCompression, ThreadsCompressingTogetherEachGetTheirOwnBytes) {
    const Bytes inputs[2] = {listingLike(3000), randomBytes(40000, 11)};
    // Computed before the threads start and only read by them, so it needs no lock.
    const Bytes expected[2][2] = {{freshZlib(inputs[0]), freshGzip(inputs[0])},
                                  {freshZlib(inputs[1]), freshGzip(inputs[1])}};
    // One flag for each thread, written by that thread alone and read after the joins.
    bool same[2] = {true, true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop variable changes while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // At the same i the two threads take different inputs, and each thread switches
                // input every time: thread 0 goes 0, 1, 0 while thread 1 goes 1, 0, 1.
                const Bytes& data = inputs[(t + i) % 2];
                uint64_t length = 0;
                if (take(Utilities::zlibCompress(data.data(), data.size(), length, false), length) !=
                    expected[(t + i) % 2][0])
                    same[t] = false;
                if (take(Utilities::gzipCompress(data.data(), data.size(), length), length) !=
                    expected[(t + i) % 2][1])
                    same[t] = false;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

TEST(UtilitiesDigest, Md5) {
    struct Case {
        std::string text;
        // Null where no expected digest is given: then only the length and the agreement with
        // md5Digest are checked.
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {"//server/share", nullptr},
    };
    for (const Case& c : cases) {
        Bytes data = textBytes(c.text);
        std::string hex = Utilities::md5Hex(data.data(), data.size());
        // The substr call at position 30 below would throw on a shorter text.
        ASSERT_EQ(hex.size(), 32u);
        if (c.hex) {
            EXPECT_EQ(hex, c.hex) << c.text;
        }
        uint8_t digest[16];
        Utilities::md5Digest(data.data(), data.size(), digest);
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", digest[0]);
        EXPECT_EQ(hex.substr(0, 2), two);
        // Byte n of the digest is at characters 2n and 2n + 1 of the text, so byte 15 is at 30 and
        // 31.
        std::snprintf(two, sizeof(two), "%02x", digest[15]);
        EXPECT_EQ(hex.substr(30, 2), two);
    }
}

TEST(UtilitiesBytes, Swaps) {
    EXPECT_EQ(Utilities::swapBytes16(0x1234), 0x3412);
    // The low byte 0x80 moves to the top and becomes the sign bit, so 384 turns into -32767.
    EXPECT_EQ(Utilities::swapBytes16Signed(static_cast<int16_t>(0x0180)), static_cast<int16_t>(0x8001));
    // -2 is 0xFFFE, which swaps to 0xFEFF, or -257.
    EXPECT_EQ(Utilities::swapBytes16Signed(-2), static_cast<int16_t>(0xFEFF));
    EXPECT_EQ(Utilities::swapBytes32(0x12345678u), 0x78563412u);
    EXPECT_EQ(Utilities::reverseBytes32(0x12345678u), 0x78563412u);
    // A first byte with its high bit set must end up as the low byte without sign bits spreading
    // into the others.
    EXPECT_EQ(Utilities::reverseBytes32(0xFF000001u), 0x010000FFu);

    // The trailing 9s lie past the given size and must stay as they are. Only sizes 2 and 4 are
    // swapped here; 8 and 3 leave the buffer unchanged.
    struct Case {
        int size;
        bool signedValue;
        Bytes before;
        Bytes after;
    } cases[] = {
        {2, false, {1, 2, 9, 9}, {2, 1, 9, 9}},
        {2, true, {0x80, 0x01, 9, 9}, {0x01, 0x80, 9, 9}},
        {4, false, {1, 2, 3, 4, 9}, {4, 3, 2, 1, 9}},
        {4, true, {1, 2, 3, 4, 9}, {4, 3, 2, 1, 9}},
        {8, false, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {3, true, {1, 2, 3}, {1, 2, 3}},
    };
    for (Case& c : cases) {
        Bytes buf = c.before;
        Utilities::swapBytesInPlace(buf.data() + 0, c.size, 12345, c.signedValue);
        EXPECT_EQ(buf, c.after) << "size " << c.size;
    }
}

}  // namespace
}  // namespace tov_shared
