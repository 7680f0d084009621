#include <gtest/gtest.h>

#include <sstream>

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

template <typename T>
std::string logForm(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

TEST(LightRange, ResolveTable) {
    struct Case {
        int64_t start, end, length, wantStart, wantEnd;
    };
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
    EXPECT_EQ(-1, LightRange(10, 5).resolve(100).length());
    EXPECT_EQ(-1, LightRange(-1, 0).resolve(100).length());
}

TEST(LightRange, NegativeLengthThrows) {
    try {
        LightRange().resolve(-1);
        FAIL();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ("Negative length: -1", e.what());
    }
}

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

TEST(LightRange, ReaderWriterAndLog) {
    const LightRange both = LightRange::fromJSON(R"({"start": 10, "posStart": 20})");
    EXPECT_EQ(20, both.getStart());
    EXPECT_EQ(-1, both.getEnd());
    const LightRange caps = LightRange::fromJSON(R"({"START": 3, "PosEnd": 9, "end": 4})");
    EXPECT_EQ(3, caps.getStart());
    EXPECT_EQ(9, caps.getEnd());
    const LightRange junk = LightRange::fromJSON("not json");
    EXPECT_EQ(0, junk.getStart());
    EXPECT_EQ(-1, junk.getEnd());
    EXPECT_EQ(R"({"start":-5,"end":7})", LightRange(-5, 7).toJSON());
    EXPECT_EQ("LightRange: start=1, end=2", logForm(LightRange(1, 2)));
}

TEST(LightPagination, ReaderWriterAndLog) {
    const LightPagination read = LightPagination::fromJSON(R"({"Start": 4, "count": true})");
    EXPECT_EQ(4, read.getStart());
    EXPECT_EQ(1, read.getCount());
    EXPECT_EQ(0, LightPagination::fromJSON("{").getCount());
    EXPECT_EQ(R"({"start":2,"count":50})", LightPagination(2, 50).toJSON());
    EXPECT_EQ("LightPagination: start=2, count=50", logForm(LightPagination(2, 50)));
}

TEST(DataConnectHeader, WritersAndLog) {
    EXPECT_EQ(R"({"requestID":0,"state":"NOOP","size":0,"encsize":0,"security":0,"mime":"","error_str":""})",
              DataConnectHeader().toJSON());
    EXPECT_EQ(R"({"requestID":7,"state":"ERROR","size":0,"encsize":0,"security":0,"mime":"","error_str":"gone \"x\""})",
              DataConnectHeader(DATAERROR, 7, "gone \"x\"").toJSON());
    const DataConnectHeader start(START, 9, 100, 124, 1, "text/plain");
    EXPECT_EQ(R"({"requestID":9,"state":"START","size":100,"encsize":124,"security":1,"mime":"text/plain","error_str":""})",
              start.toJSON());
    EXPECT_EQ("DataConnectHeader: state=START, requestID=9, size=100, encrypted size=124, security=1, "
              "mime=text/plain, error=",
              logForm(start));
}

TEST(SmallRecords, DeviceEntryDeviceIdCodeExchange) {
    const JsonTree tree = parseTree(R"({"NAME":"vol","capacity":10,"free":4,"available":3})");
    const DeviceEntry entry = DeviceEntry::fromJSON(tree.get());
    EXPECT_EQ("DeviceEntry: name=vol, capacity=10, available=3, free=4", logForm(entry));
    EXPECT_EQ("DeviceEntry: name=, capacity=0, available=0, free=0", logForm(DeviceEntry::fromJSON(nullptr)));

    EXPECT_FALSE(DeviceID().isValid());
    EXPECT_EQ(R"({"deviceID":"a\"b"})", DeviceID("a\"b").toJSON());
    EXPECT_EQ("a\"b", DeviceID::fromJSON(DeviceID("a\"b").toJSON()).getID());
    EXPECT_EQ("", DeviceID::fromJSON(R"({"deviceID": 5})").getID());
    EXPECT_EQ("DeviceID: id=x", logForm(DeviceID("x")));

    EXPECT_EQ("empty", CodeExchange().getCode());
    EXPECT_EQ("", CodeExchange::fromJSON(R"({"password":"p"})").getCode());
    const CodeExchange exchange("c1", "secret");
    EXPECT_EQ(R"({"code":"c1","password":"secret"})", exchange.toJSON());
    EXPECT_EQ("CodeExchange: code=c1, password=xxxxxxxx", logForm(exchange));
}
