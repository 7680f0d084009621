// The transfer request's defaults and log form, and the socket states.
#include <gtest/gtest.h>

#include <sstream>

#include "common/Exceptions.h"
#include "data/DataRequest.h"
#include "data/SocketState.h"
#include "shared/lightAPI/DataConnectHeader.h"

using namespace tov_shared;

namespace {

// Builds transfer requests in memory and compares their accessors and streamed text with expected
// values, then checks a table of socket states against their lookup by name. The request tests go
// through one helper that streams a request into a string, so they see exactly what a log line
// would hold. No connection is opened, and each test builds its own requests.
std::string logForm(const DataRequest& request) {
    std::ostringstream out;
    out << request;
    return out.str();
}

TEST(DataRequestTest, ADefaultRequestIsEmpty) {
    const DataRequest request;
    EXPECT_EQ(request.getRange().getStart(), 0);
    // Start 0 with end -1 is the range of a whole resource, not an empty one.
    EXPECT_EQ(request.getRange().getEnd(), -1);
    EXPECT_EQ(request.getSize(), 0);
    EXPECT_FALSE(request.isViewOnly());
    EXPECT_FALSE(request.isServerScanned());
    EXPECT_FALSE(request.hasZipPaths());
    EXPECT_EQ(request.getReport(), nullptr);
    const std::string text = logForm(request);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("DataRequest: command= ", 0), 0u) << text;
    EXPECT_EQ(text.find("report generation="), std::string::npos);
    EXPECT_EQ(text.find("zip paths["), std::string::npos);
}

TEST(DataRequestTest, TheLogFormMasksTheTokenAndListsZipPaths) {
    DataRequest request;
    request.resource = "/docs/a.txt";
    request.range = LightRange(5, 9);
    request.size = 100;
    request.mode = 2;
    request.uidCreator = "uid-1";
    request.rvid = "rv-3";
    request.token = "c2VjcmV0LXRva2Vu";
    request.security = 0x05;
    request.viewOnly = true;
    request.viewOnlyMime = "application/pdf";
    request.zipPaths = {"a", "b"};
    request.serverScanned = true;
    // Replaces the 100 assigned above, so the log form must show 42.
    request.setSize(42);
    EXPECT_EQ(request.getSize(), 42);
    EXPECT_TRUE(request.hasZipPaths());
    const std::string text = logForm(request);
    EXPECT_EQ(text.find("c2VjcmV0LXRva2Vu"), std::string::npos) << text;
    // The mask is eight characters for a token of sixteen, so it doesn't give away the length.
    EXPECT_NE(text.find(", token=xxxxxxxx, "), std::string::npos) << text;
    EXPECT_NE(text.find(", resource=/docs/a.txt, "), std::string::npos) << text;
    EXPECT_NE(text.find(", resource size=42, "), std::string::npos) << text;
    // 0x05 is binary 101 and is logged in decimal as 5, with two of the three flags true.
    EXPECT_NE(text.find(", security=5, use encryption=true, client attestation=true, tovane attestation=false, "
                        "server scanned=true"),
              std::string::npos)
        << text;
    const std::string tail = ", zip paths[ a, b ]";
    // Must stop the test here: on a shorter text the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The entry counts, not its text: a list holding one empty path still has zip paths.
    DataRequest oneEmptyPath;
    oneEmptyPath.zipPaths = {""};
    EXPECT_TRUE(oneEmptyPath.hasZipPaths());
}

TEST(SocketStateTest, TheThreeStatesAndTheirLookup) {
    struct Case {
        const SocketState& state;
        const char* name;
        const char* description;
        int code;
    } const cases[] = {{sCONNECTED, "CONNECTED", "Socket is in use", 1},
                       {sNOT_CONNECTED, "NOT_CONNECTED", "Socket is not connected", 2},
                       {sCONNECTING, "CONNECTING", "Socket is connecteding", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.getName(), c.name);
        EXPECT_EQ(c.state.getDescription(), c.description);
        EXPECT_EQ(c.state.getCode(), c.code);
        EXPECT_EQ(SocketState::fromString(c.name).getCode(), c.code);
    }
    try {
        // The lookup is case-sensitive, and an unknown name throws instead of yielding a default
        // state.
        SocketState::fromString("connected");
        ADD_FAILURE() << "lower case matched";
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), "No SocketState matches: connected");
    }
    std::ostringstream out;
    out << DATAERROR.getName();
    EXPECT_EQ(out.str(), "ERROR");
}

}  // namespace
