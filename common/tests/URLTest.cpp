/*
 * Checks how URL splits a text into parts, builds a text from parts, and escapes, decodes, prints
 * and compares. Two parameterized suites hold the tables for splitting and building; the plain
 * tests cover errors and single functions. Outside texts have two ways in, the throwing
 * constructor and the non-throwing URL::read, which are held to the same results.
 */
#include "common/URL.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

namespace tov_shared {
namespace {

struct ParseCase {
    const char* text;
    const char* protocol;
    const char* host;
    int32_t port;
    const char* path;
    URL::Query query;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase; failures then show the text instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class URLParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(URLParseTest, SplitsText) {
    const ParseCase& c = GetParam();
    URL url(c.text);
    EXPECT_EQ(url.getText(), c.text);
    EXPECT_EQ(url.getProtocol(), c.protocol);
    EXPECT_EQ(url.getHost(), c.host);
    EXPECT_EQ(url.getPort(), c.port);
    EXPECT_EQ(url.getPath(), c.path);
    EXPECT_EQ(url.getQuery(), c.query);
    EXPECT_TRUE(std::string(c.text) == url);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, URLParseTest,
    ::testing::Values(
        ParseCase{"proxy.lan:3128", "http", "proxy.lan", 3128, "/", {}},
        ParseCase{"https://svc.example.test/a/b", "https", "svc.example.test", 443, "/a/b", {}},
        ParseCase{"HTTPS://svc.example.test", "HTTPS", "svc.example.test", 443, "/", {}},
        ParseCase{"ftp://files.example.test/x", "ftp", "files.example.test", 21, "/x", {}},
        ParseCase{"smb://nas/share", "smb", "nas", 80, "/share", {}},
        ParseCase{"http:/host/p", "http", "host", 80, "/p", {}},
        ParseCase{"https://h:8443/p?b=2&a=1", "https", "h", 8443, "/p", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"https://h?x=1", "https", "h?x=1", 443, "/", {}},
        ParseCase{"file:///etc/hosts", "file", "", 80, "/etc/hosts", {}},
        ParseCase{"http://h/p?a=1&&b&a=3&c=x=y", "http", "h", 80, "/p",
                  {{"a", "3"}, {"b", ""}, {"c", "x=y"}}},
        ParseCase{"http://h/p?q=a+b%20c", "http", "h", 80, "/p", {{"q", "a+b%20c"}}},
        ParseCase{"HTTP://h:80/", "HTTP", "h", 80, "/", {}},
        ParseCase{"http://h:+81/", "http", "h", 81, "/", {}},
        ParseCase{"http://h:0/", "http", "h", 0, "/", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "Case" + std::to_string(info.index); });

// The port text must be a whole number that fits: "12a", an empty text and a leading space fail,
// and 99999999999 exceeds int32_t.
TEST(URLTest, BadPortTextsRaiseConversionError) {
    for (const char* text : {"http://user:secret@h/", "https://[::1]:443/", "http://h:/",
                             "http://h:12a/", "http://h:99999999999/", "http://h: 80/"}) {
        EXPECT_THROW(URL{text}, boost::bad_lexical_cast) << text;
        // The reader for outside texts reports the same texts without throwing.
        URL kept("https://kept.test/");
        // The target starts with a valid URL to show that a failed read leaves it untouched.
        EXPECT_FALSE(URL::read(text, kept)) << text;
        EXPECT_EQ(kept.getText(), "https://kept.test/") << text;
    }
}

TEST(URLTest, ReaderGivesWhatTheConstructorGives) {
    for (const char* text : {"proxy.lan:3128", "https://h:8443/p?b=2&a=1", "", "http://h:0/", "file:///x"}) {
        URL url;
        // True means readable, not valid: port 0 is read here, yet isValid refuses it.
        ASSERT_TRUE(URL::read(text, url)) << text;
        const URL made(text);
        EXPECT_EQ(url.getText(), made.getText());
        EXPECT_EQ(url.getProtocol(), made.getProtocol());
        EXPECT_EQ(url.getHost(), made.getHost());
        EXPECT_EQ(url.getPort(), made.getPort());
        EXPECT_EQ(url.getPath(), made.getPath());
        EXPECT_EQ(url.getQuery(), made.getQuery());
    }
}

TEST(URLTest, ValidityFollowsPort) {
    EXPECT_FALSE(URL().isValid());
    EXPECT_FALSE(URL("http://h:0/").isValid());
    EXPECT_TRUE(URL("h").isValid());
}

struct BuildCase {
    const char* protocol;
    const char* host;
    int32_t port;
    const char* path;
    URL::Query query;
    const char* text;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.text; }

class URLBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(URLBuildTest, BuildsText) {
    const BuildCase& c = GetParam();
    URL url(c.protocol, c.host, c.port, c.path, c.query);
    EXPECT_EQ(url.getText(), c.text);
    EXPECT_EQ(url.getProtocol(), c.protocol);
}

// The port is left out when it is the scheme's default, so https keeps ":80" but drops ":443".
// Schemes such as smb are written as "unknown", though getProtocol still returns the given name.
// An empty host becomes "unknown.invalid", a path gains its leading slash, and parameters come out
// in key order, unescaped.
INSTANTIATE_TEST_SUITE_P(
    Parts, URLBuildTest,
    ::testing::Values(
        BuildCase{"HTTP", "h", 80, "", {}, "http://h/"},
        BuildCase{"https", "h", 443, "x", {}, "https://h/x"},
        BuildCase{"https", "h", 80, "/x", {}, "https://h:80/x"},
        BuildCase{"smb", "nas", 445, "/s", {}, "unknown://nas:445/s"},
        BuildCase{"gopher", "g", 80, "/", {}, "unknown://g:80/"},
        BuildCase{"ftp", "", 21, "/", {}, "ftp://unknown.invalid/"},
        BuildCase{"http", "h", 8080, "/p", {{"z", "1"}, {"a", "b c"}},
                  "http://h:8080/p?a=b c&z=1"}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return "Case" + std::to_string(info.index); });

TEST(URLTest, BuildKeepsBackslashPathAndEmptyPath) {
    // Unlike the constructor, which turns an empty path into "/", build adds nothing to either
    // path.
    EXPECT_EQ(URL::build("http", "h", 80, "\\x", {}), "http://h\\x");
    EXPECT_EQ(URL::build("http", "h", 80, "", {}), "http://h");
}

TEST(URLTest, NewPathKeepsOtherParts) {
    URL base("https://h:8443/old?k=v");
    URL moved(base, "new");
    EXPECT_EQ(moved.getText(), "https://h:8443/new?k=v");
}

TEST(URLTest, EncodeKeepsUnreservedAndEscapesTheRest) {
    const std::string kept = "AZaz09-./:_~";
    EXPECT_EQ(URL::encode(kept), kept);
    EXPECT_EQ(URL::encode("a b?&=+%"), "a%20b%3F%26%3D%2B%25");
    EXPECT_EQ(URL::encode("\xC3\xA9"), "%C3%A9");
}

// A plus decodes to a space, while encode writes a space as %20 and a plus as %2B, so encoded text
// survives the round trip.
TEST(URLTest, DecodeTable) {
    struct {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {{"a+b%20c", true, "a b c"}, {"%41%4a", true, "AJ"}, {"%4", false, ""},
                 {"x%", false, ""},          {"%zz", false, ""},      {"plain", true, "plain"}};
    for (const auto& c : cases) {
        // The old content shows that a success replaces the text rather than appending; after a
        // failure the content is left unchecked.
        std::string out = "stale";
        EXPECT_EQ(URL::decode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(URLTest, PrintsLogForm) {
    std::ostringstream plain, withQuery;
    plain << URL("https://h/p");
    EXPECT_EQ(plain.str(), "URL: protocol=https, host=h, port=443, path=/p");
    withQuery << URL("http://h:81/p?b=2&a=1");
    EXPECT_EQ(withQuery.str(), "URL: protocol=http, host=h, port=81, path=/p, params [a=1, b=2]");
}

TEST(URLTest, TextComparisonIsExact) {
    URL url("HTTPS://h:443/");
    EXPECT_TRUE(std::string("HTTPS://h:443/") == url);
    // Neither the scheme's case nor a default port is evened out before comparing.
    EXPECT_FALSE(std::string("https://h/") == url);
}

}  // namespace
}  // namespace tov_shared
