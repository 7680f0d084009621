// The XML document wrapper: paths over parsed texts, and fetches from the
// scripted HTTP peer on loopback (the wrapper itself refuses no target).
#include <gtest/gtest.h>

#include <chrono>

#include "UpnpTestSupport.h"
#include "upnp/DocumentWrapper.h"

namespace tov_shared {
namespace {

using upnp_test::ScriptServer;
using upnp_test::TempDir;

// Checks path lookups on parsed text, the refusal of malformed or too deeply nested input, the
// shortening of logged text, and fetches over loopback. A document does its work in its
// constructor, so the tests that read the log call captureLog before building one and loggedText
// afterwards. The fetch tests hand a ScriptServer the raw reply and give its URL to the
// constructor; validity, parsed value, log and recorded request then all describe the same fetch.
const char* const kDoc =
    "<?xml version=\"1.0\"?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<!-- note -->"
    "<device id=\"d1\" kind=\"media\"><friendlyName>  Media  </friendlyName>"
    "<name>first</name><name>second</name>"
    "<text>a &amp; b<![CDATA[ <c> ]]></text></device>"
    "</root>";

TEST(DocumentWrapperTest, PathsFollowTheFirstExactKey) {
    // The braces matter: with parentheses, doc(std::string(kDoc)) would declare a function taking
    // a parameter named kDoc instead of building a document.
    DocumentWrapper doc{std::string(kDoc)};
    ASSERT_TRUE(doc.isValid());
    // The text alone cannot tell a miss from an element without text: root.device and root.missing
    // both give an empty string, and only hasChild separates them. That is why each row carries
    // both results.
    struct Case {
        const char* path;
        bool present;
        const char* text;
    } cases[] = {
        {"root.device.friendlyName", true, "  Media  "},  // not trimmed
        {"root.device.name", true, "first"},
        {"root.device.<xmlattr>.id", true, "d1"},
        {"root.<xmlattr>.xmlns", true, "urn:schemas-upnp-org:device-1-0"},
        {"root.<xmlcomment>", true, " note "},
        {"root.device.text", true, "a & b <c> "},
        {"root.device", true, ""},  // children but no text of its own
        {"Root.device", false, ""},
        {"root.device.FriendlyName", false, ""},
        {"root.missing", false, ""},
        {"root..device", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc.hasChild(c.path), c.present) << c.path;
        EXPECT_EQ(doc.getString(c.path), c.text) << c.path;
    }
    // The attributes come first among the element's children.
    DocumentWrapper::Tree device;
    // A failed lookup has to stop the test here, because device would stay empty and the next line
    // would dereference its end iterator.
    ASSERT_TRUE(doc.getChild("root.device", device));
    EXPECT_EQ(device.begin()->first, "<xmlattr>");
    // Static forms start at the node; the empty path names it.
    EXPECT_EQ(DocumentWrapper::getString(device, "name"), "first");
    EXPECT_TRUE(DocumentWrapper::hasChild(device, ""));
    DocumentWrapper::Tree same;
    ASSERT_TRUE(DocumentWrapper::getChild(device, "", same));
    EXPECT_EQ(same, device);
}

TEST(DocumentWrapperTest, MissLeavesOutputUntouched) {
    DocumentWrapper doc{std::string(kDoc)};
    DocumentWrapper::Tree out;
    // The marker makes out differ from a fresh tree. Without it, a getChild that cleared its
    // output on a miss would still compare equal to before.
    out.put("kept", "yes");
    const DocumentWrapper::Tree before = out;
    EXPECT_FALSE(doc.getChild("root.nothing", out));
    EXPECT_EQ(out, before);
    EXPECT_FALSE(DocumentWrapper::getChild(doc.getDocument(), "s:Envelope.s:Body", out));
    EXPECT_EQ(out, before);
}

TEST(DocumentWrapperTest, StreamIsReadFromItsPosition) {
    std::stringstream stream("junk<a><b>1</b></a>");
    // "junk" is four characters, so reading starts exactly at <a>. A wrapper that rewound the
    // stream would meet the junk first and fail to parse.
    stream.seekg(4);
    DocumentWrapper doc(stream);
    EXPECT_TRUE(doc.isValid());
    EXPECT_EQ(doc.getString("a.b"), "1");
}

TEST(DocumentWrapperTest, BadTextIsInvalidWithTwoWarnings) {
    testing_support::runForked([] {
        TempDir dir;
        upnp_test::captureLog(dir);
        DocumentWrapper empty{std::string()};
        EXPECT_FALSE(empty.isValid());
        EXPECT_TRUE(empty.getDocument().empty());
        DocumentWrapper broken{std::string("<a><b></a>")};
        EXPECT_FALSE(broken.isValid());
        // Both documents have written to this one log. The parse warning could come from either,
        // so the bracketed texts are what show that each was reported.
        const std::string log = upnp_test::loggedText(dir);
        EXPECT_NE(log.find("Error parsing root device XML: "), std::string::npos) << log;
        EXPECT_NE(log.find("[[[]]]"), std::string::npos) << log;
        EXPECT_NE(log.find("[[[<a><b></a>]]]"), std::string::npos) << log;
    });
}

// Wraps a single v in the given number of e elements; two closed levels give <e a="/>"><e
// a="/>">v</e></e>. The quoted /> is there to mislead a depth count that takes the first > as the
// end of a tag or the /> as an empty element.
std::string nested(std::size_t levels, bool closed) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "<e a=\"/>\">";
    text += "v";
    if (closed)
        for (std::size_t i = 0; i < levels; ++i) text += "</e>";
    return text;
}

// Nesting past the bound is refused before the recursive reader sees it:
// an invalid document and the two warnings, however deep, closed or not.
TEST(DocumentWrapperTest, DeepNestingIsInvalidWithTwoWarnings) {
    // Even the smallest depth must lie above MAX_DEPTH: with a bound of 300 or more, the closed
    // 300-level text would be a valid document and this test would fail.
    for (const std::size_t levels : {std::size_t(300), std::size_t(30000), std::size_t(100000)}) {
        // The closed text is well formed, so only the depth bound can refuse it; the unclosed one
        // would be malformed at any depth.
        for (const bool closed : {true, false}) {
            testing_support::runForked([&] {
                TempDir dir;
                upnp_test::captureLog(dir);
                const std::string text = nested(levels, closed);
                DocumentWrapper doc(text);
                EXPECT_FALSE(doc.isValid()) << levels;
                EXPECT_TRUE(doc.getDocument().empty()) << levels;
                const std::string log = upnp_test::loggedText(dir);
                EXPECT_NE(log.find("Error parsing root device XML: "), std::string::npos) << levels;
                // The expected line goes through logText too, since the warning carries the
                // shortened text: at 100000 levels the start tags alone take 1,000,000 characters.
                EXPECT_NE(log.find("[[[" + DocumentWrapper::logText(text) + "]]]"), std::string::npos) << levels;
            });
        }
    }
}

// Up to the bound a document reads as before; markup inside comments,
// CDATA, attribute values and empty elements is no nesting.
TEST(DocumentWrapperTest, NestingUpToTheBoundReads) {
    DocumentWrapper deepest(nested(DocumentWrapper::MAX_DEPTH, true));
    ASSERT_TRUE(deepest.isValid());
    std::string path = "e";
    // The path needs one e per level and already holds the first, so the loop starts at 1; a bound
    // of 3 would give e.e.e.
    for (std::size_t i = 1; i < DocumentWrapper::MAX_DEPTH; ++i) path += ".e";
    EXPECT_EQ(deepest.getString(path), "v");
    EXPECT_EQ(deepest.getString(path + ".<xmlattr>.a"), "/>");
    // The real depth is two, v inside r. Each run of 1000 below exceeds the bound by itself, so
    // counting any of them as nesting would refuse the document. The entity declaration also puts
    // a > inside the DOCTYPE before its real end.
    std::string quiet = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"y\">]><r><!--";
    for (int i = 0; i < 1000; ++i) quiet += "<c>";
    quiet += "--><![CDATA[";
    for (int i = 0; i < 1000; ++i) quiet += "<d>";
    quiet += "]]>";
    for (int i = 0; i < 1000; ++i) quiet += "<f b='<g>'/>";
    quiet += "<v>1</v></r>";
    DocumentWrapper flat(quiet);
    ASSERT_TRUE(flat.isValid());
    EXPECT_EQ(flat.getString("r.v"), "1");
}

TEST(DocumentWrapperTest, LongTextIsTruncatedInTheLog) {
    // The text is three bytes longer than twice the limit, so cutting at the limit leaves
    // LOG_TEXT_LIMIT + 3 bytes over. With a limit of 1000, 2003 bytes would end in "... (1003 more
    // bytes)".
    const std::string text = "<a>" + std::string(DocumentWrapper::LOG_TEXT_LIMIT * 2, 'x');
    const std::string logged = DocumentWrapper::logText(text);
    EXPECT_EQ(logged.compare(0, DocumentWrapper::LOG_TEXT_LIMIT, text, 0, DocumentWrapper::LOG_TEXT_LIMIT), 0);
    EXPECT_NE(logged.find("... (" + std::to_string(DocumentWrapper::LOG_TEXT_LIMIT + 3) + " more bytes)"),
              std::string::npos);
    EXPECT_EQ(DocumentWrapper::logText("<a/>"), "<a/>");
}

// Fetches: the answer, the document's validity and a log line it must show
// (or must not, with a leading "!").
struct FetchCase {
    // Becomes part of the gtest name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::string reply;
    // The largest body accepted, in bytes; a body of exactly this size still passes.
    int64_t cap;
    bool valid;
    std::string logged;
};

class DocumentFetchTest : public ::testing::TestWithParam<FetchCase> {};

TEST_P(DocumentFetchTest, Fetches) {
    const FetchCase& c = GetParam();
    testing_support::runForked([&] {
        TempDir dir;
        upnp_test::captureLog(dir);
        ScriptServer server("127.0.0.1", {c.reply}, dir.file("request"));
        ASSERT_GT(server.port, 0);
        DocumentWrapper doc(URL(server.url("/d.xml")), {}, std::string(), c.cap);
        EXPECT_EQ(doc.isValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(doc.getString("r.v"), "1");
        }
        const std::string log = upnp_test::loggedText(dir);
        if (c.logged[0] == '!') {
            EXPECT_EQ(log.find(c.logged.substr(1)), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. It holds for the refused replies too, as the request went out before the
        // reply was judged.
        EXPECT_EQ(upnp_test::recorded(dir.file("request")).rfind("GET /d.xml HTTP/1.1\r\n", 0), 0u);
    });
}

const std::string kSmall = "<r><v>1</v></r>";

// The 404 carries a well-formed body, so it is the status that makes the document invalid, without
// a parse warning. OverTheCap sends 2015 bytes against 1024 and no Content-Length, so its size
// shows only while reading. AtTheCap allows exactly the 15 bytes of kSmall.
const FetchCase kFetchCases[] = {
    {"Valid", upnp_test::okReply(kSmall), DocumentWrapper::DESCRIPTION_LIMIT, true, "SOAP Response: <r><v>1</v></r>"},
    {"NotFoundHasNoWrapperWarning", "HTTP/1.1 404 Not Found\r\n\r\n" + kSmall,
     DocumentWrapper::DESCRIPTION_LIMIT, false, "!root device XML"},
    {"EmptyBody", "HTTP/1.1 200 OK\r\n\r\n", DocumentWrapper::DESCRIPTION_LIMIT, false, "[[[]]]"},
    {"OverTheCap", "HTTP/1.1 200 OK\r\n\r\n<r><v>1</v>" + std::string(2000, ' ') + "</r>", 1024, false,
     "HTTP Reader: response body over 1024 bytes"},
    {"AtTheCap", upnp_test::okReply(kSmall), static_cast<int64_t>(kSmall.size()), true, "!response body over"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DocumentFetchTest, ::testing::ValuesIn(kFetchCases),
                         [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

// A host that sends a byte every 2 seconds, within every wait's time-out,
// still ends the fetch at its deadline: the document is invalid.
TEST(DocumentWrapperTest, ATrickledAnswerEndsAtTheFetchDeadline) {
    testing_support::runForked([] {
        TempDir dir;
        upnp_test::captureLog(dir);
        // At 2 seconds a byte, the 15 bytes of the body alone would need about 30 seconds.
        ScriptServer server("127.0.0.1", upnp_test::trickledReply("<r><v>1</v></r>"), "", 2.0);
        ASSERT_GT(server.port, 0);
        const auto started = std::chrono::steady_clock::now();
        DocumentWrapper doc(URL(server.url("/d.xml")), {}, std::string(), DocumentWrapper::DESCRIPTION_LIMIT);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(doc.isValid());
        EXPECT_LT(took, std::chrono::milliseconds(DocumentWrapper::FETCH_TIME_LIMIT + 3000));
        const std::string log = upnp_test::loggedText(dir);
        // The "read: " part shows that the fetch ended while waiting for data, not on connecting
        // or parsing.
        EXPECT_NE(log.find("HTTP Reader: exception: read: "), std::string::npos) << log;
    });
}

}  // namespace
}  // namespace tov_shared
