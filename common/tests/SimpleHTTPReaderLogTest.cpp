// What the plain-HTTP reader says when an exchange fails, against the
// scripted server without TLS: a peer that speaks no HTTP is an invalid
// response, a failure of the exchange an exception named by its step.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "HTTPSocketTestSupport.h"
#include "LogCapture.h"
#include "LogLines.h"
#include "TestSupport.h"
#include "common/SimpleHTTPReader.h"
#include "common/URL.h"

namespace tov_shared {
namespace {

using testing_support::PeerProcess;

// Each piece becomes a --piece argument of its own. A null exception means that no exception line
// may appear at all, not that the line is left unchecked.
struct FailureCase {
    const char* name;
    std::vector<std::string> pieces;
    // The WARNING line's text after the URL's log form, or the whole text.
    bool invalidResponse;
    const char* exception;
};

// Must stay in FailureCase's namespace for GoogleTest to find it; failures then show the name
// alone.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SimpleReaderFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SimpleReaderFailureTest, LogsTheFailureOnce) {
    const FailureCase& c = GetParam();
    std::vector<std::string> args = {PeerProcess::script("http_script_server.py")};
    for (const std::string& piece : c.pieces) {
        args.push_back("--piece");
        args.push_back(piece);
    }
    PeerProcess server(args);
    // Without a port there is no server to fail against, so the test stops before it builds a URL.
    ASSERT_GT(server.port, 0);
    const URL url("http://127.0.0.1:" + std::to_string(server.port) + "/desc.xml");
    std::ostringstream logForm;
    // The URL is rendered by its own stream operator, so the expected line follows the log form
    // and not the string given above.
    logForm << url;

    auto& log = testing_support::LogCapture::instance();
    // Marked right before the exchange, so the text read below leaves out earlier log lines.
    log.mark();
    SimpleHTTPReader reader(url, {});
    reader.setTimeout(10000);
    EXPECT_FALSE(reader.read(""));
    // Some peers send body text after a bad head; none of it may be left in the response.
    EXPECT_EQ(reader.getResponse().str(), "");
    const std::string text = log.text();
    const std::string invalid = "HTTP Reader: invalid response, " + logForm.str();
    // Compared with the flag rather than just expected, so the line must also be absent where an
    // exception is named.
    EXPECT_EQ(testing_support::loggedAt(text, "WARNING", invalid), c.invalidResponse) << text;
    if (c.exception)
        EXPECT_TRUE(testing_support::loggedAt(text, "WARNING", std::string("HTTP Reader: exception: ") + c.exception))
            << text;
    else
        EXPECT_EQ(text.find("HTTP Reader: exception: "), std::string::npos) << text;
}

// The doubled backslashes put a backslash and a letter into the argument, not a control character.
// With bare line feeds the reader keeps waiting for the CRLF pair that ends a head, so the close
// ends that exchange with End of file although the head looks complete.
const FailureCase kFailureCases[] = {
    {"NotHttp", {"FTP/1.0 200 OK\\r\\n\\r\\nbody"}, true, nullptr},
    {"StatusNotANumber", {"HTTP/1.1 abc\\r\\n\\r\\nbody"}, true, nullptr},
    {"ClosedBeforeTheStatusLine", {""}, false, "read_until: End of file"},
    {"ClosedInsideTheHead", {"HTTP/1.1 200 OK\\r\\nA: b\\r\\n"}, false, "read_until: End of file"},
    {"BareLineFeedsReadToTheClose", {"HTTP/1.1 200 OK\\nA: b\\n\\nbody"}, false, "read_until: End of file"},
    {"LengthNotANumber", {"HTTP/1.1 200 OK\\r\\nContent-Length: x1\\r\\n\\r\\nb"}, false,
     "HTTP header read failed: invalid Content-Length: x1"},
};

INSTANTIATE_TEST_SUITE_P(Failures, SimpleReaderFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             // Test names may hold only letters, digits and underscores, so a new
                             // case's name must keep to these and be unique.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tov_shared
