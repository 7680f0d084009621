/*
 * Checks how small value records turn raw numbers and JSON into usable values. The range tests
 * feed a start and end pair through resolve() with a content length and compare the pair and
 * length() that come back. The pagination tests do the same for window(), which reports success
 * and fills two output arguments. The remaining tests compare JSON and log text as whole strings,
 * so member order, spacing and escaping count as part of the expected result. Both range and
 * pagination are pushed to the 64-bit limits, where plain addition would overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "common/Exceptions.h"
#include "shared/lightAPI/CodeExchange.h"
#include "shared/lightAPI/DataConnectHeader.h"
#include "shared/lightAPI/DeviceEntry.h"
#include "shared/lightAPI/DeviceID.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/LightPagination.h"
#include "shared/lightAPI/LightRange.h"

using namespace tov_shared;

namespace {

// Streams the value through its operator<<, so that a test can compare the log line with an exact
// string.
template <typename T>
std::string logForm(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

// Both ends are inclusive, so a range reaching the end of 100 bytes stops at 99. A start of -1
// asks for the last bytes and end holds how many: {-1, 30} of 100 starts at 100 - 30 = 70, and
// {-1, 300} stops at 0 instead of going negative.
TEST(LightRange, ResolveTable) {
    struct Case {
        int64_t start, end, length, wantStart, wantEnd;
    };
    // The empty result {0, -1} is the same pair as the request for everything. {100, 200} of 100
    // gives {0, -1}, and resolving that again would give 0 to 99, so a range must be resolved once
    // only. {10, 5} comes back unchanged, because a reversed range is not turned into the empty
    // one.
    const Case cases[] = {
        {0, -1, 100, 0, 99},   {0, -1, 0, 0, -1},    {10, 20, 100, 10, 20}, {10, 200, 100, 10, 99},
        {100, 200, 100, 0, -1}, {-1, 30, 100, 70, 99}, {-1, 300, 100, 0, 99}, {-1, 30, 0, 0, -1},
        {10, 5, 100, 10, 5},   {5, 0, 0, 0, -1},      {-1, 0, 100, 100, 99}, {0, 99, 100, 0, 99},
        {99, 99, 100, 99, 99}, {0, 100, 100, 0, 99},
    };
    for (const Case& c : cases) {
        const LightRange resolved = LightRange(c.start, c.end).resolve(c.length);
        EXPECT_EQ(c.wantStart, resolved.getStart()) << c.start << "," << c.end << " of " << c.length;
        EXPECT_EQ(c.wantEnd, resolved.getEnd()) << c.start << "," << c.end << " of " << c.length;
    }
    // Neither a reversed range nor a request for the last 0 bytes, which resolves to 100 to 99,
    // has a length of 0. Callers get -1 and have to test for it before using the value as a size.
    EXPECT_EQ(-1, LightRange(10, 5).resolve(100).length());
    EXPECT_EQ(-1, LightRange(-1, 0).resolve(100).length());
}

TEST(LightRange, NegativeLengthThrows) {
    try {
        LightRange().resolve(-1);
        // Without this line a resolve() that did not throw would let the test pass.
        FAIL();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ("Negative length: -1", e.what());
    }
}

// Works on unresolved ranges. An end of -1 is open, so {3, -1} is not reversed, while {3, 0} is,
// because 0 is a real position. A negative start also rules out a reversal, as {-5, -7} shows.
// Whenever the size cannot be told without the content, length() gives -1.
TEST(LightRange, LengthAndEndBeforeStart) {
    struct Case {
        int64_t start, end, length;
        bool endBeforeStart;
    };
    const Case cases[] = {{5, 4, -1, true},   {5, 5, 1, false},  {0, -1, -1, false}, {-1, 30, -1, false},
                          {0, 9, 10, false},  {3, -1, -1, false}, {3, 0, -1, true},  {-5, -7, -1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.length, LightRange(c.start, c.end).length()) << c.start << "," << c.end;
        EXPECT_EQ(c.endBeforeStart, LightRange(c.start, c.end).isEndBeforeStart()) << c.start << "," << c.end;
    }
}

// Every pairing of the 64-bit edges against empty, one-byte and longer
// contents: a resolved range is the empty range, a range inside the content,
// or (a last-bytes request with an end of 0 or below) a range past the end
// whose length is -1; nothing wraps.
TEST(LightRange, EdgesResolveInsideOrPastTheContent) {
    // INT64_MIN and INT64_MAX expose overflow, while -1 and 0 sit on both sides of the switch
    // between last-bytes requests and positions.
    const int64_t edges[] = {INT64_MIN, -1, 0, INT64_MAX};
    const int64_t lengths[] = {0, 1, 1000};
    for (int64_t start : edges) {
        for (int64_t end : edges) {
            for (int64_t content : lengths) {
                const LightRange resolved = LightRange(start, end).resolve(content);
                const std::string what = std::to_string(start) + "," + std::to_string(end) + " of " +
                                         std::to_string(content);
                const int64_t first = resolved.getStart(), last = resolved.getEnd();
                const bool empty = first == 0 && last == -1;
                const bool inside = first >= 0 && first <= last && last < content;
                // Subtracting an end of 0 or below from the content length moves the start to or
                // past the end: {-1, -1} of 1000 gives 1000 + 1 = 1001, with last at 999.
                const bool pastEnd = start < 0 && end <= 0 && content > 0 && first >= content && last == content - 1;
                EXPECT_TRUE(empty || inside || pastEnd) << what << " gave " << first << "," << last;
                // The expected length is worked out from the resolved pair alone; the empty and
                // past-the-end forms share -1.
                const int64_t length = inside ? last - first + 1 : -1;
                EXPECT_EQ(length, resolved.length()) << what;
            }
        }
    }
    struct Case {
        int64_t start, end, length, wantStart, wantEnd;
    };
    // Exact values for the pairs the loops above only classify. The start saturates when the
    // subtraction does not fit: 1000 + 9223372036854775000 exceeds INT64_MAX and becomes
    // INT64_MAX, but with a content of 100 the sum 9223372036854775100 still fits and is kept as
    // it is.
    const Case cases[] = {
        {-1, INT64_MIN, 1000, INT64_MAX, 999}, {-1, INT64_MIN, 1, INT64_MAX, 0},
        {INT64_MIN, INT64_MIN, 1000, INT64_MAX, 999}, {-1, -1, 1000, 1001, 999},
        {-1, -9223372036854775000LL, 1000, INT64_MAX, 999}, {-1, -9223372036854775000LL, 100, 9223372036854775100LL, 99},
        {-1, 0, 1, 1, 0}, {-1, INT64_MAX, 1000, 0, 999}, {INT64_MIN, INT64_MAX, 1, 0, 0},
        {0, INT64_MAX, 1000, 0, 999}, {0, INT64_MIN, 1000, 0, 999}, {INT64_MAX, INT64_MAX, 1000, 0, -1},
        {INT64_MAX, -1, 1000, 0, -1}, {0, INT64_MAX, 0, 0, -1}, {INT64_MIN, -1, 0, 0, -1},
    };
    for (const Case& c : cases) {
        const LightRange resolved = LightRange(c.start, c.end).resolve(c.length);
        EXPECT_EQ(c.wantStart, resolved.getStart()) << c.start << "," << c.end << " of " << c.length;
        EXPECT_EQ(c.wantEnd, resolved.getEnd()) << c.start << "," << c.end << " of " << c.length;
    }
    // INT64_MIN has no positive counterpart in 64 bits, so the message must print the value
    // directly and not negate it first.
    try {
        LightRange().resolve(INT64_MIN);
        FAIL();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ("Negative length: -9223372036854775808", e.what());
    }
}

// The length of a range as the service sent it: only {0, INT64_MAX} has one
// that does not fit, and it is refused rather than wrapped.
TEST(LightRange, EdgeLengthsNeverWrap) {
    struct Case {
        int64_t start, end, length;
    };
    // An inclusive length is end - start + 1. {1, INT64_MAX} gives exactly INT64_MAX, the largest
    // that fits, and {0, INT64_MAX} would need one more.
    const Case cases[] = {
        {INT64_MAX, INT64_MAX, 1}, {1, INT64_MAX, INT64_MAX}, {0, INT64_MAX - 1, INT64_MAX},
        {INT64_MIN, INT64_MAX, -1}, {INT64_MIN, INT64_MIN, -1}, {0, INT64_MIN, -1}, {INT64_MAX, 0, -1},
        {INT64_MAX, INT64_MIN, -1}, {-1, INT64_MAX, -1}, {0, 0, 1},
    };
    for (const Case& c : cases) {
        // hasLength() is true even where length() is -1. It says that length() will return and not
        // throw, not that the size is known.
        EXPECT_TRUE(LightRange(c.start, c.end).hasLength()) << c.start << "," << c.end;
        EXPECT_EQ(c.length, LightRange(c.start, c.end).length()) << c.start << "," << c.end;
    }
    EXPECT_FALSE(LightRange(0, INT64_MAX).hasLength());
    try {
        LightRange(0, INT64_MAX).length();
        FAIL();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ("Range length out of bounds: start=0, end=9223372036854775807", e.what());
    }
}

TEST(LightRange, ReaderWriterAndLog) {
    // A missing end keeps its default of -1, so the range stays open.
    const LightRange both = LightRange::fromJSON(R"({"start": 10, "posStart": 20})");
    EXPECT_EQ(20, both.getStart());
    EXPECT_EQ(-1, both.getEnd());
    // Keys match in any letter case, and PosEnd wins over end although end comes later in the
    // text.
    const LightRange caps = LightRange::fromJSON(R"({"START": 3, "PosEnd": 9, "end": 4})");
    EXPECT_EQ(3, caps.getStart());
    EXPECT_EQ(9, caps.getEnd());
    // Text that does not parse gives the default range and no exception, so a caller cannot tell
    // bad input from a request for everything.
    const LightRange junk = LightRange::fromJSON("not json");
    EXPECT_EQ(0, junk.getStart());
    EXPECT_EQ(-1, junk.getEnd());
    EXPECT_EQ(R"({"start":-5,"end":7})", LightRange(-5, 7).toJSON());
    EXPECT_EQ("LightRange: start=1, end=2", logForm(LightRange(1, 2)));
}

// A page of a list at the 64-bit edges: a window inside the list or none.
TEST(LightPagination, EdgeWindowsStayInsideTheList) {
    // The 0 and 1 matter as much as the limits: a count of 0 means everything up to the end, and a
    // start of 1 with a count of INT64_MAX would overflow if added.
    const int64_t edges[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
    for (int64_t start : edges) {
        for (int64_t count : edges) {
            for (int64_t total : {int64_t(0), int64_t(1), int64_t(1000), INT64_MAX}) {
                // The value -7 cannot come from a valid window, so finding it afterwards shows
                // that a refused window left first untouched.
                int64_t first = -7, end = -7;
                const bool ok = LightPagination(start, count).window(total, first, end);
                const std::string what = std::to_string(start) + "," + std::to_string(count) + " of " +
                                         std::to_string(total);
                // A start equal to total is accepted and yields an empty window; one beyond it is
                // refused.
                EXPECT_EQ(ok, start >= 0 && count >= 0 && start <= total) << what;
                if (!ok) {
                    EXPECT_EQ(first, -7) << what;
                    continue;
                }
                EXPECT_EQ(first, start) << what;
                EXPECT_TRUE(first <= end && end <= total) << what << " gave " << end;
                // The end is exclusive here, unlike in LightRange: start 1 and count 1 of 1000
                // give 1 to 2. Comparing count with total - start avoids computing start + count
                // before it is known to fit.
                EXPECT_EQ(end, count == 0 || count >= total - start ? total : start + count) << what;
            }
        }
    }
}

TEST(LightPagination, ReaderWriterAndLog) {
    // A JSON true is read as the number 1, and broken text leaves the count at 0.
    const LightPagination read = LightPagination::fromJSON(R"({"Start": 4, "count": true})");
    EXPECT_EQ(4, read.getStart());
    EXPECT_EQ(1, read.getCount());
    EXPECT_EQ(0, LightPagination::fromJSON("{").getCount());
    EXPECT_EQ(R"({"start":2,"count":50})", LightPagination(2, 50).toJSON());
    EXPECT_EQ("LightPagination: start=2, count=50", logForm(LightPagination(2, 50)));
}

// All seven members are written even when empty or 0, in a fixed order. The constant DATAERROR
// appears as "ERROR" in the text, and quotes inside the error string are escaped.
TEST(DataConnectHeader, WritersAndLog) {
    EXPECT_EQ(R"({"requestID":0,"state":"NOOP","size":0,"encsize":0,"security":0,"mime":"","error_str":""})",
              DataConnectHeader().toJSON());
    EXPECT_EQ(R"({"requestID":7,"state":"ERROR","size":0,"encsize":0,"security":0,"mime":"","error_str":"gone \"x\""})",
              DataConnectHeader(DATAERROR, 7, "gone \"x\"").toJSON());
    // The plain and encrypted sizes are both passed in; 124 is 100 plus the 24 bytes that
    // TransferRules adds to a single block.
    const DataConnectHeader start(START, 9, 100, 124, 1, "text/plain");
    EXPECT_EQ(R"({"requestID":9,"state":"START","size":100,"encsize":124,"security":1,"mime":"text/plain","error_str":""})",
              start.toJSON());
    EXPECT_EQ("DataConnectHeader: state=START, requestID=9, size=100, encrypted size=124, security=1, "
              "mime=text/plain, error=",
              logForm(start));
}

TEST(SmallRecords, DeviceEntryDeviceIdCodeExchange) {
    // Free stands before available here but after it in the log line, and the numbers differ, so
    // mixing up the two would be noticed.
    const JsonTree tree = parseTree(R"({"NAME":"vol","capacity":10,"free":4,"available":3})");
    const DeviceEntry entry = DeviceEntry::fromJSON(tree.get());
    EXPECT_EQ("DeviceEntry: name=vol, capacity=10, available=3, free=4", logForm(entry));
    // A null node gives an entry with an empty name and zero sizes.
    EXPECT_EQ("DeviceEntry: name=, capacity=0, available=0, free=0", logForm(DeviceEntry::fromJSON(nullptr)));

    EXPECT_FALSE(DeviceID().isValid());
    EXPECT_EQ(R"({"deviceID":"a\"b"})", DeviceID("a\"b").toJSON());
    EXPECT_EQ("a\"b", DeviceID::fromJSON(DeviceID("a\"b").toJSON()).getID());
    // A number is not converted to text: an ID of the wrong JSON type reads as an empty one.
    EXPECT_EQ("", DeviceID::fromJSON(R"({"deviceID": 5})").getID());
    EXPECT_EQ("DeviceID: id=x", logForm(DeviceID("x")));

    // A default object holds the word "empty" as its code, while JSON without a code gives an
    // empty string. A check for a missing code has to cover both.
    EXPECT_EQ("empty", CodeExchange().getCode());
    EXPECT_EQ("", CodeExchange::fromJSON(R"({"password":"p"})").getCode());
    const CodeExchange exchange("c1", "secret");
    // The JSON carries the real password because the receiver needs it. The log line prints eight
    // x characters for this six-letter one, giving away neither its text nor its length.
    EXPECT_EQ(R"({"code":"c1","password":"secret"})", exchange.toJSON());
    EXPECT_EQ("CodeExchange: code=c1, password=xxxxxxxx", logForm(exchange));
}
