// The one response-head parser, fed each head whole and byte by byte, and
// the CONNECT exchange reading the same heads through it.
#include "common/HTTPResponseHead.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ResponseHeadCases.h"
#include "common/Exceptions.h"
#include "common/HTTPProxy.h"

namespace tov_shared {
namespace {

using testing_support::HeadCase;

class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {};

// Feeds text in pieces of step bytes followed by a body; the error text or
// empty.
std::string parse(HTTPResponseHead& head, const std::string& text, std::size_t step,
                  std::string& rest) {
    // The four extra bytes stand for the start of a body. They let the caller check that the
    // parser stops exactly at the end of the head.
    const std::string bytes = text + "BODY";
    try {
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            const std::size_t n = std::min(step, bytes.size() - at);
            std::size_t consumed = 0;
            if (head.feed(bytes.data() + at, n, consumed)) {
                // consumed counts within the current piece, so the rest starts at at + consumed in
                // the whole text.
                rest = bytes.substr(at + consumed);
                return std::string();
            }
            // A head that is not finished yet must have taken the whole piece. The loop moves on
            // by step regardless, so bytes left over here would be lost.
            EXPECT_EQ(consumed, n);
        }
    } catch (const io_exception& e) {
        return e.what();
    }
    // Reached when neither a finished head nor an exception came, even after the body bytes. The
    // word fails the caller's check for an empty error.
    return "incomplete";
}

TEST_P(ResponseHeadTest, WholeAndByteByByte) {
    const HeadCase& c = GetParam();
    // The first step is the head plus the four body bytes, so everything arrives in one call.
    // Seven bytes cut the text at changing places inside its lines.
    for (std::size_t step : {c.head.size() + 4, std::size_t(1), std::size_t(7)}) {
        HTTPResponseHead head;
        std::string rest;
        const std::string error = parse(head, c.head, step, rest);
        if (c.error) {
            // The case gives only the beginning of the error text, so details after that prefix
            // may vary.
            EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << error << " step " << step;
            continue;
        }
        ASSERT_EQ(error, "") << "step " << step;
        EXPECT_EQ(rest, "BODY");
        EXPECT_EQ(head.getStatus(), c.status);
        // A negative length in the case means that the head must report no Content-Length at all.
        EXPECT_EQ(head.hasContentLength(), c.contentLength >= 0);
        if (c.contentLength >= 0) {
            EXPECT_EQ(head.getContentLength(), c.contentLength);
        }
        EXPECT_EQ(head.isChunked(), c.chunked);
        for (const auto& expected : c.headers) {
            auto found = head.getHeaders().find(expected.first);
            ASSERT_NE(found, head.getHeaders().end()) << expected.first;
            // Copied into a vector so that repeated headers are compared with their number and
            // order.
            EXPECT_EQ(std::vector<std::string>(found->second.begin(), found->second.end()),
                      expected.second);
        }
    }
}

// The CONNECT exchange reads its answers through the same parser: a 200
// head opens the tunnel, a failing head fails the exchange with the parser's
// text after the exchange's own prefix.
TEST_P(ResponseHeadTest, ConnectExchangeReadsTheSameHead) {
    const HeadCase& c = GetParam();
    if (!c.error && c.status != 200) GTEST_SKIP() << "not a tunnel answer";
    HTTPProxy proxy("proxy", 3128, "target", 443, "", "");
    proxy.request();
    std::string send;
    bool open = false;
    std::string failure;
    try {
        // open keeps the answer to the last byte only, so the tunnel must be reported open when
        // the head is complete.
        for (char byte : c.head) open = proxy.feed(&byte, 1, send);
    } catch (const io_exception& e) {
        failure = e.what();
    }
    if (c.error) {
        const std::string expected = std::string("HTTP proxy status read failed: ") + c.error;
        EXPECT_EQ(failure.compare(0, expected.size(), expected), 0) << failure;
        return;
    }
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(open);
    EXPECT_EQ(proxy.getStatus(), 200u);
}

INSTANTIATE_TEST_SUITE_P(Heads, ResponseHeadTest, ::testing::ValuesIn(testing_support::headCases()),
                         [](const ::testing::TestParamInfo<HeadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ResponseHeadTest, ResetReadsASecondHead) {
    HTTPResponseHead head;
    std::size_t consumed = 0;
    const std::string first = "HTTP/1.1 407 A\r\nContent-Length: 3\r\n\r\n";
    ASSERT_TRUE(head.feed(first.data(), first.size(), consumed));
    // The second head has no Content-Length, so a length of 3 left over from the first would show
    // in the last check.
    head.reset();
    const std::string second = "HTTP/1.1 200 OK\r\n\r\n";
    ASSERT_TRUE(head.feed(second.data(), second.size(), consumed));
    EXPECT_EQ(head.getStatus(), 200u);
    EXPECT_FALSE(head.hasContentLength());
}

}  // namespace
}  // namespace tov_shared
