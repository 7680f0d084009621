// Base64 against the RFC's vectors and coreutils base64; random strings.
#include "common/Base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "common/RandomStrings.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;

namespace {

// Encodes into a fresh string, because base64Encode appends to its output argument rather than
// replacing it.
std::string encode(const std::string& bytes, bool pad) {
    std::string out;
    base64Encode(bytes.data(), bytes.size(), out, pad);
    return out;
}

TEST(Base64, RfcVectorsWithAndWithoutPad) {
    struct Case {
        const char* plain;
        const char* padded;
        const char* bare;
    } cases[] = {
        {"", "", ""},          {"f", "Zg==", "Zg"},           {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.plain, true), c.padded);
        EXPECT_EQ(encode(c.plain, false), c.bare);
        EXPECT_EQ(base64Decode(c.padded), c.plain);
        EXPECT_EQ(base64Decode(c.bare), c.plain);
    }
    // Existing text must survive. The bits of ff fe split into 63, 63 and 56 after zero fill,
    // giving "//4" and one pad, so the result is "keep:" followed by "//4=".
    std::string out = "keep:";
    base64Encode("\xff\xfe", 2, out, true);
    EXPECT_EQ(out, "keep://4=");
}

TEST(Base64, DecodingStopsAtTheFirstForeignCharacter) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"Zm9v=YmFy", "foo"},   {"Zm9vYg==Zm9v", "foob"}, {"Zm9v\nYmFy", "foo"},
        {"Zm9v YmFy", "foo"},   {"Zm9-YmFy", "fo"},       {"Zm9v_", "foo"},
        {"Z", ""},              {"Zm9vY", "foo"},         {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    EXPECT_TRUE(isBase64Text("AZaz09+/"));
    EXPECT_TRUE(isBase64Text(""));
    // Padding counts as foreign here, so padded encoder output does not pass isBase64Text.
    EXPECT_FALSE(isBase64Text("Zg=="));
    EXPECT_FALSE(isBase64Text("a-b"));
    // The explicit length keeps the NUL inside the string; built from the bare literal it would be
    // just "a" and pass.
    EXPECT_FALSE(isBase64Text(std::string("a\0b", 3)));
}

// Runs coreutils base64 on a file and returns its output.
std::string coreutils(const std::string& args, const std::string& input) {
    const testing_support::TempDir dir;
    const std::string in = dir.file("in");
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the command reads them.
    std::ofstream(in, std::ios::binary) << input;
    std::string out;
    FILE* p = popen(("base64 " + args + " " + in).c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(Base64, AgreesWithCoreutils) {
    std::mt19937 rng(20261215);
    // The lengths cover every remainder modulo 3. 57 bytes make 76 characters, where coreutils
    // would wrap without -w0, and 4099 bytes overrun the 4096-byte read buffer above.
    for (size_t len : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 4099}) {
        std::string bytes(len, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::string ours = encode(bytes, true);
        EXPECT_EQ(ours, coreutils("-w0", bytes)) << len;
        EXPECT_EQ(base64Decode(ours), bytes) << len;
        EXPECT_EQ(base64Decode(ours), coreutils("-d", ours)) << len;
    }
}

TEST(RandomStrings, CountLengthAndAlphabet) {
    std::vector<std::string> one = randomStrings(1, 16);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 16u);
    EXPECT_TRUE(isBase64Text(one[0]));
    EXPECT_TRUE(randomStrings(0, 16).empty());
    std::vector<std::string> empties = randomStrings(3, 0);
    ASSERT_EQ(empties.size(), 3u);
    for (const std::string& s : empties) EXPECT_TRUE(s.empty());

    // Every character of the alphabet turns up, and strings differ.
    std::vector<std::string> many = randomStrings(64, 64);
    std::set<char> seen;
    std::set<std::string> distinct(many.begin(), many.end());
    for (const std::string& s : many) seen.insert(s.begin(), s.end());
    // 64 strings of 64 characters give 4096 draws, so a uniform source practically never misses
    // one of the 64 characters.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(distinct.size(), 64u);
}

TEST(RandomBytes, FillsAndReportsSuccess) {
    unsigned char a[32] = {0};
    unsigned char b[32] = {0};
    ASSERT_EQ(randomBytes(a, sizeof a), 1);
    ASSERT_EQ(randomBytes(b, sizeof b), 1);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
    // A zero-length request still reports success.
    EXPECT_EQ(randomBytes(a, 0), 1);
}

}  // namespace
