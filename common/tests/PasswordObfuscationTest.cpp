// Password obfuscation: round trips, the stored form, unmarked texts.
#include "common/PasswordObfuscation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace tov_shared;

namespace {

bool lettersAndDigits(const std::string& s) {
    for (unsigned char c : s) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

TEST(PasswordObfuscation, RoundTripsRandomByteStrings) {
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) {
        std::string password(rng() % 70, '\0');
        for (char& c : password) c = static_cast<char>(1 + rng() % 255);  // any byte but NUL
        std::string stored = PasswordObfuscation::obfuscate(password);
        ASSERT_EQ(stored.compare(0, 4, "OaX4"), 0);
        ASSERT_TRUE(lettersAndDigits(stored)) << stored;
        ASSERT_EQ(PasswordObfuscation::deobfuscate(stored), password);
    }
}

TEST(PasswordObfuscation, KnownForms) {
    EXPECT_EQ(PasswordObfuscation::obfuscate(""), "OaX4");
    EXPECT_EQ(PasswordObfuscation::deobfuscate("OaX4"), "");
    const std::string utf8 = "p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x94\x91";
    EXPECT_EQ(PasswordObfuscation::deobfuscate(PasswordObfuscation::obfuscate(utf8)), utf8);
    // Repeated characters do not give repeated digits.
    std::string aaaa = PasswordObfuscation::obfuscate("aaaa");
    EXPECT_NE(aaaa.substr(4, 2), aaaa.substr(6, 2));
    // The stored form is stable: files written by one build read in another.
    // 's' 0x73 XOR the first mask (0x5C * 167 + 0x3B) & 0xFF = 0x3F gives 0x4c.
    EXPECT_EQ(PasswordObfuscation::obfuscate("secret"), "OaX44c89b781b3e5");
    EXPECT_EQ(PasswordObfuscation::deobfuscate("OaX44c89b781b3e5"), "secret");
}

TEST(PasswordObfuscation, DecodingEndsAtNul) {
    std::string stored = PasswordObfuscation::obfuscate(std::string("ab\0cd", 5));
    EXPECT_EQ(PasswordObfuscation::deobfuscate(stored), "ab");
}

TEST(PasswordObfuscation, TextsWithoutTheMarkerComeBackUnchanged) {
    for (const char* plain : {"", "secret", "oax4abcd", "OAX4abcd", "xxOaX4abcd", "OaX", "obf:abc",
                              // marker, but not written by obfuscate: kept as typed
                              "OaX4secret", "OaX4abc", "OaX4ABCD",
                              // earlier forms, whose scrambling is not known: kept
                              "OBF:1v2j1uum1xtv1zej1zer1xtn1uvk1v1v", "O7ejabcdef"}) {
        EXPECT_EQ(PasswordObfuscation::deobfuscate(plain), plain) << plain;
    }
}

}  // namespace
