#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <string>

#include "agent/ActivationKeys.h"
#include "common/PasswordObfuscation.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace {

class ActivationKeysFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir + "/.vessolin-local.txt";
    }
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before a reader opens it and nothing of an earlier case remains.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    tov_shared::testing_support::TempDir folder;
    // Initialised from folder, so it must stay declared after it.
    std::string dir = folder.path;
    std::string path;
};

using Entries = std::map<std::string, std::string>;

struct ClearCase {
    const char* what;
    const char* text;
    Entries expected;
};

TEST_F(ActivationKeysFile, ReadsClearFiles) {
    const ClearCase cases[] = {
        {"three parts keep the later colon", "code:ab:cd\r\n", {{"code", "ab:cd"}}},
        {"no colon gives password", "justakey\r\n", {{"justakey", "password"}}},
        {"later key wins", "k:1\r\nk:2\r\n", {{"k", "2"}}},
        {"empty and blank lines skipped", "\r\n   \r\na:1\r\n\r\n", {{"a", "1"}}},
        {"LF only and surrounding blanks", "  a:1  \nb:\n", {{"a", "1"}, {"b", ""}}},
        {"Encode line after first entry is an entry", "a:1\r\nEncode:xyz\r\n",
         {{"a", "1"}, {"Encode", "xyz"}}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(ActivationKeys(path).getEntries(), c.expected) << c.what;
    }
}

TEST_F(ActivationKeysFile, EncodedFileRoundTripsWriteLine) {
    // The blank first line must not hide the header. The second device line replaces 12345 with
    // 67890, and the URL keeps its own colons because only the first one splits the line.
    const std::string text = "\r\n" + ActivationKeys::PREFIX +
                             PasswordObfuscation::obfuscate(ActivationKeys::VERSION) + "\r\n" +
                             ActivationKeys::writeLine("device", "12345") +
                             ActivationKeys::writeLine("url", "https://a.example:443/x") +
                             ActivationKeys::writeLine("device", "67890");
    write(text);
    EXPECT_EQ(ActivationKeys(path).getEntries(),
              (Entries{{"device", "67890"}, {"url", "https://a.example:443/x"}}));
}

TEST_F(ActivationKeysFile, LinesAreObfuscatedAndEndWithCrLf) {
    const std::string line = ActivationKeys::writeLine("k", "v");
    // Stops here on a shorter line, where size() - 2 would wrap around and substr would throw.
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.find("k:v"), std::string::npos);
    EXPECT_EQ(PasswordObfuscation::deobfuscate(line.substr(0, line.size() - 2)), "k:v");
}

TEST_F(ActivationKeysFile, HeaderOnlyGivesNoEntries) {
    write(ActivationKeys::PREFIX + PasswordObfuscation::obfuscate("1.0.0.24") + "\r\n");
    EXPECT_TRUE(ActivationKeys(path).getEntries().empty());
}

TEST_F(ActivationKeysFile, HeaderThatDecodesEmptyLeavesLinesClear) {
    // Nothing follows the prefix, so the version is empty and the next line is taken as it stands.
    write(ActivationKeys::PREFIX + "\r\nplain:value\r\n");
    EXPECT_EQ(ActivationKeys(path).getEntries(), (Entries{{"plain", "value"}}));
}

TEST_F(ActivationKeysFile, MissingFileGivesNoEntries) {
    EXPECT_TRUE(ActivationKeys(dir + "/absent.txt").getEntries().empty());
}

TEST(ActivationKeysParse, ParseLineDecodesOnlyWithHeader) {
    const std::string coded = PasswordObfuscation::obfuscate("a:b");
    EXPECT_EQ(ActivationKeys::parseLine(coded, "1.0.0.24"), std::make_pair(std::string("a"), std::string("b")));
    EXPECT_EQ(ActivationKeys::parseLine("a:b", ""), std::make_pair(std::string("a"), std::string("b")));
}

}  // namespace
}  // namespace tov_shared
