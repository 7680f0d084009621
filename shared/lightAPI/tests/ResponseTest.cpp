/*
 * Pins the exact text of resource infos, replies, session parameters and share entries, both as
 * JSON and as log lines. Most tests build an object and compare its text with a literal, so a
 * changed member order or a new member shows up as a failure. Listing replies are also compared
 * with a JSON tree built from the same entries, and replies are written in turn into one reused
 * string. The text of a default LightResourceInfo is shared by these tests and set into the larger
 * expected replies.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "common/Exceptions.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/Response.h"
#include "shared/lightAPI/SessionParams.h"
#include "shared/lightAPI/ShareEntry.h"

using namespace tov_shared;

namespace {

// Collects what operator<< writes for the value, for comparison with a complete log line.
template <typename T>
std::string logForm(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// The expected text of a default LightResourceInfo, with members in the order written. Members
// without a value, such as contentType, propertiesInt and messageError, are left out rather than
// written empty. Expected replies below are built around this text, so an edit here changes them
// too.
const std::string kDefaultInfo =
    R"({"name":"empty","isTraversable":false,"size":0,"lastServerSize":0,"dateLastModified":0,)"
    R"("lastServerDateLastModified":0,"authRequired":false,"cache":true,"shareable":true,)"
    R"("iconType":"DEFAULT","sortType":"ALPHA","searchable":true,"sendEncrypted":false,"hidden":false,)"
    R"("writable":true,"deleteable":true,"renamable":true,"copyable":true,"locked":false,)"
    R"("lockOwner":false,"shared":false,"atomicShared":false,"atomicEditShared":false,)"
    R"("virtualSize":false,"randomWrite":true,"viewOnly":false,"hasRevisionSupport":false,)"
    R"("nodeProvider":false,"nodeProviderOffline":false,"nodeProviderDisabled":false,)"
    R"("errorType":"NOT_SET","errorCode":"ThirdSideUnknown","hasThumbnail":false})";


}  // namespace

TEST(LightResourceInfo, DefaultIsByteExact) { EXPECT_EQ(kDefaultInfo, LightResourceInfo().toString()); }

TEST(LightResourceInfo, ConstructorsAndMembers) {
    // A negative size is stored as -1, here -7, and the one size and one date given each fill two
    // members. The properties come out sorted by key, "ID" before "type", whatever order they were
    // given in.
    const LightResourceInfo negative("f", "", false, -7, 5, "text/plain", {{"type", "t"}, {"ID", "i"}},
                                     true, 3, true);
    const std::string json = negative.toString();
    EXPECT_NE(std::string::npos, json.find(R"("size":-1,"lastServerSize":-1,"dateLastModified":5,"lastServerDateLastModified":5)"));
    EXPECT_NE(std::string::npos, json.find(R"("propertiesInt":{"ID":"i","type":"t"},"contentType":"text/plain")"));
    EXPECT_EQ(std::string::npos, json.find("security"));
    // The constructor for a failed entry takes a message and an error type. The errorCode
    // "NotFound" is not passed in; it comes from the type. The size is -1, meaning none was given.
    const LightResourceInfo failed("x", "gone", ERROR_TYPE_FILE_NOT_FOUND);
    EXPECT_NE(std::string::npos,
              failed.toString().find(R"("messageError":"gone","errorType":"ERROR_TYPE_FILE_NOT_FOUND","errorCode":"NotFound")"));
    EXPECT_EQ(-1, failed.getSize());
    EXPECT_EQ("LightResourceInfo: name='x' , messageError=gone, error Type=ERROR_TYPE_FILE_NOT_FOUND",
              logForm(failed));
    try {
        // An empty name is refused by the constructor. FAIL is reached only if nothing was thrown.
        LightResourceInfo("", "", false, 0, 0, "", {}, false, 0, false);
        FAIL();
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ("Empty name", e.what());
    }
}

TEST(LightResourceInfo, ReaderRoundTripAndTypes) {
    LightResourceInfo info("n", "d", true, 10, 20, "image/png", {}, true, 0, true);
    // These values differ from the defaults, so a reader that dropped them would not give the same
    // text again.
    info.setIconType(ResourceType::REPORT);
    info.setSortType(SortType::NATURAL);
    info.setLocked(true);
    const LightResourceInfo read = LightResourceInfo::fromJSON(info.toString());
    EXPECT_EQ(info.toString(), read.toString());
    // Text that is not JSON gives the default entry without an error, but a readable object with
    // an unknown errorType throws, because that name has to match exactly.
    EXPECT_EQ(kDefaultInfo, LightResourceInfo::fromJSON("nonsense").toString());
    EXPECT_THROW(LightResourceInfo::fromJSON(R"({"errorType":"NOPE"})"), invalid_argument_exception);
    // Icon names match in any case but only as a whole: "reports" and "Report" are two different
    // types, and "REPORTSX" falls back to 0. In the other direction, a number without a name, such
    // as 16 or -1, gives "DEFAULT".
    EXPECT_EQ(14, ResourceType::fromString("reports"));
    EXPECT_EQ(15, ResourceType::fromString("Report"));
    EXPECT_EQ(0, ResourceType::fromString("REPORTSX"));
    EXPECT_EQ("DEFAULT", ResourceType::toString(16));
    EXPECT_EQ("DEFAULT", ResourceType::toString(-1));
    EXPECT_EQ(1, SortType::fromString("natural"));
    // The trailing blank prevents a match, and the result falls back to 0 instead of throwing.
    EXPECT_EQ(0, SortType::fromString("NATURAL "));
}

TEST(Response, EveryKindIsByteExact) {
    const std::string info = kDefaultInfo;
    LightResourceInfo::Properties none;
    struct Case {
        Response response;
        std::string json;
    };
    // Only two counts are set. The others keep their defaults, which the expected texts show as -1
    // for totals and 0 for current counts.
    GetMonitoredResponse::Counts counts;
    counts.totalFileCount = 3;
    counts.currentByteCount = 9;
    // The three paths are source, destination and result. With the method and the info they become
    // paramsResult, a block that deleteDone, built without them, does not write.
    GetMonitoredResponse copyDone(5, counts, true, {"/s", "/d", "/d/s"}, "Rename", LightResourceInfo());
    GetMonitoredResponse deleteDone(6, counts, true);
    DeviceEntry revisionSpace, share;
    // The revision space has no name because its place in the list marks it: the first entry is
    // written as the three revision-space numbers, and the entries after it go into "resources".
    // With both entries 100, 50 and 40 stand outside and "docs" inside; with the first alone
    // "resources" is an empty array.
    revisionSpace.setSpace(DeviceEntry::Space{100, 50, 40});
    share.setName("docs");
    share.setSpace(DeviceEntry::Space{10, 5, 4});
    // The RESPONSE constant chooses the name of the result member: the same info becomes
    // getResourceResult or addResourceResult. An error text adds error, errorType and errorCode
    // even when the status is OK. Info entries are ordered by the bytes of their path, so "/B"
    // comes before "/b". Empty lists are written as [], but an empty uidCreator is left out.
    const Case cases[] = {
        {Response(), R"({"responseID":0,"rsp":""})"},
        {Response(OK, 3), R"({"responseID":3,"rsp":"OK"})"},
        {Response(EXCEPTION, 4, "boom"),
         R"({"responseID":4,"rsp":"EXCEPTION","error":"boom","errorType":"NOT_SET","errorCode":"ThirdSideUnknown"})"},
        {Response(OK, 4, "ignored", ERROR_TYPE_ACCESS),
         R"({"responseID":4,"rsp":"OK","error":"ignored","errorType":"ERROR_TYPE_ACCESS","errorCode":"NotPermission"})"},
        {Response(OK, 1, true, RESPONSE_AUTHENTICATE), R"({"responseID":1,"rsp":"OK","getAuthenticateResult":true})"},
        {Response(OK, 1, false, RESPONSE_PASSWORD), R"({"responseID":1,"rsp":"OK","getPasswordResult":false})"},
        {Response(OK, 1, true, RESPONSE_SEARCH_START), R"({"responseID":1,"rsp":"OK","getSearchStartResult":true})"},
        {Response(OK, 2, Response::InfoMap()), R"({"responseID":2,"rsp":"OK","getInfoResult":{}})"},
        {Response(OK, 2, Response::InfoMap{{"/b", LightResourceInfo()}, {"/B", LightResourceInfo()}}),
         R"({"responseID":2,"rsp":"OK","getInfoResult":{"/B":)" + info + R"(,"/b":)" + info + "}}"},
        {Response(OK, 2, GetChildrenResponse({}, 0, 7)),
         R"({"responseID":2,"rsp":"OK","getChildrenResult":{"childCount":0,"pageToken":7,"childList":[]}})"},
        {Response(OK, 2, GetChildrenResponse({LightResourceInfo(), LightResourceInfo()}, 2, 0)),
         R"({"responseID":2,"rsp":"OK","getChildrenResult":{"childCount":2,"pageToken":0,"childList":[)" + info + "," +
             info + "]}}"},
        {Response(OK, 2, SearchUpdateResponse({LightResourceInfo()}, 1, true)),
         R"({"responseID":2,"rsp":"OK","getSearchUpdateResult":{"count":1,"complete":true,"list":[)" + info + "]}}"},
        {Response(OK_DATA, 2, LightResourceInfo(), RESPONSE_RESOURCE),
         R"({"responseID":2,"rsp":"OK_DATA","getResourceResult":)" + info + "}"},
        {Response(OK, 2, LightResourceInfo(), RESPONSE_ADD_RESOURCE),
         R"({"responseID":2,"rsp":"OK","addResourceResult":)" + info + "}"},
        {Response(OK, 2, LightResourceInfo(), RESPONSE_ADD_DIRECTORY),
         R"({"responseID":2,"rsp":"OK","getAddDirectoryResult":)" + info + "}"},
        {Response(OK, 2, LightResourceInfo(), RESPONSE_UPDATE_RESOURCE_META),
         R"({"responseID":2,"rsp":"OK","updateResourceMetaResult":)" + info + "}"},
        {Response(OK, 2, LightResourceInfo(), std::make_shared<const std::string>("QUJD"), RESPONSE_RESOURCE_IMMEDIATE),
         R"({"responseID":2,"rsp":"OK","getResourceImmediateResult":"QUJD","getResourceResult":)" + info + "}"},
        {Response(OK, 2, GetShareInfoResponse({revisionSpace}, "")),
         R"({"responseID":2,"rsp":"OK","getShareInfoResult":{"view-only-identifier":"","revision-space-capacity":100,"revision-space-free":50,"revision-space-available":40,"resources":[]}})"},
        {Response(OK, 2, GetShareInfoResponse({revisionSpace, share}, "vo")),
         R"({"responseID":2,"rsp":"OK","getShareInfoResult":{"view-only-identifier":"vo","revision-space-capacity":100,"revision-space-free":50,"revision-space-available":40,"resources":[{"name":"docs","capacity":10,"free":5,"available":4}]}})"},
        {Response(OK, 2, GetMonitoredResponse(8), RESPONSE_DELETE_RESOURCE),
         R"({"responseID":2,"rsp":"OK","getDeleteResourceResult":{"requestID":8,"complete":false,"totalFileCount":-1,"totalFolderCount":-1,"totalByteCount":-1,"currentFileCount":0,"currentFolderCount":0,"currentByteCount":0}})"},
        {Response(OK, 2, deleteDone, RESPONSE_MONITOR_UPDATE),
         R"({"responseID":2,"rsp":"OK","getMonitorUpdateResult":{"requestID":6,"complete":true,"totalFileCount":3,"totalFolderCount":-1,"totalByteCount":-1,"currentFileCount":0,"currentFolderCount":0,"currentByteCount":9}})"},
        {Response(OK, 2, copyDone, RESPONSE_COPY_RESOURCE),
         R"({"responseID":2,"rsp":"OK","getCopyResourceResult":{"requestID":5,"complete":true,"totalFileCount":3,"totalFolderCount":-1,"totalByteCount":-1,"currentFileCount":0,"currentFolderCount":0,"currentByteCount":9,"paramsResult":{"pathSrc":"/s","pathDst":"/d","pathResult":"/d/s","method":"Rename","resourceInfo":)" +
             info + "}}}"},
        {Response(OK, 2, GetMonitoredResponse(1), RESPONSE_MOVE_RESOURCE),
         R"({"responseID":2,"rsp":"OK","getMoveResourceResult":{"requestID":1,"complete":false,"totalFileCount":-1,"totalFolderCount":-1,"totalByteCount":-1,"currentFileCount":0,"currentFolderCount":0,"currentByteCount":0}})"},
        {Response(OK, 2, GetRevisionListResponse({Revision("HEAD", 5, 6, "u"), Revision("r1", 0, 0, "")})),
         R"({"responseID":2,"rsp":"OK","getRevisionListResult":{"revisionList":[{"rvid":"HEAD","uidCreator":"u","date":5,"size":6},{"rvid":"r1","date":0,"size":0}]}})"},
        {Response(OK, 2, GetDataMonitoredResponse(DeviceID("never-seen"), 77, {}), RESPONSE_DATA_MONITOR_UPDATE),
         R"({"responseID":2,"rsp":"OK","getDataMonitorUpdateResult":{"state":"DATA_STATE_NOT_SET","requestID":77,"errors":[]}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.json, c.response.toJSON());
}

// The listing reply is written without a tree: the same bytes as the tree of
// the same entries, whatever their texts and fields.
TEST(Response, ChildrenReplyIsTheTreeText) {
    // The size 1LL << 40 does not fit in 32 bits and the date is negative. One property has an
    // empty key and value, and the other needs escaping in both.
    LightResourceInfo flipped("f", "F", true, 1LL << 40, -3, "", {{"", ""}, {"k\"\\", "v\n\x01\x1f"}}, true, 2, true);
    flipped.setIconType(ResourceType::REPORT);
    flipped.setSortType(SortType::NATURAL);
    // Each flag set from here on is the opposite of its value in kDefaultInfo, so a writer that
    // printed a fixed default would be noticed.
    flipped.setCache(false);
    flipped.setShareable(false);
    flipped.setSearchable(false);
    flipped.setHidden(true);
    flipped.setWritable(false);
    flipped.setDeleteable(false);
    flipped.setRenamable(false);
    flipped.setCopyable(false);
    flipped.setLocked(true);
    flipped.setVirtualSize(true);
    flipped.setViewOnly(true);
    flipped.setNodeProvider(true);
    flipped.setNodeProviderDisabled(true);
    flipped.setFolderIconName("icon");
    // The length 12 is needed: without it the string would end at the NUL and hold only "before".
    const std::string withNul("before\0after", 12);
    // Texts that grow most when escaped, with numbers of the most digits,
    // on both sides of the properties, around a second entry.
    std::string controls;
    // Runs through the bytes 1 to 31 again and again, leaving out NUL. JSON has a short escape
    // such as \n for only five of them; the other 26 take six characters each, so the escaped text
    // is several times longer than the 3000 bytes.
    for (int i = 0; i < 3000; ++i) controls += static_cast<char>(1 + i % 31);
    // The largest size has 19 digits, and the smallest date has 19 and a minus sign.
    LightResourceInfo widest(controls, controls, false, std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min(), controls, {{controls, controls}}, true, 0, false);
    widest.setFolderIconName(controls);
    // From an empty list to long entries around a failed one. The fourth list mixes the short
    // escapes, multi-byte UTF-8, the byte 0xff, which is not valid UTF-8, and texts with a NUL
    // inside.
    const std::list<LightResourceInfo> cases[] = {
        {},
        {LightResourceInfo()},
        {flipped, LightResourceInfo("x", "gone", ERROR_TYPE_FILE_NOT_FOUND)},
        {LightResourceInfo("q\"uote\\back\tslash\b\f\r/", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \x7f\xff", false, 0, 0,
                           "text/plain", {}, false, 0, false),
         LightResourceInfo(withNul, withNul, false, 5, 6, withNul, {{withNul, withNul}}, false, 0, false)},
        {widest, LightResourceInfo(controls, controls, ERROR_TYPE_FILE_NOT_FOUND), widest},
    };
    int64_t id = 0;
    for (const std::list<LightResourceInfo>& list : cases) {
        // The count is kept apart from the real list length to show that childCount is the number
        // passed in. For the last list, with id 4 and three entries, it is 1003 and the page token
        // is -20.
        const GetChildrenResponse listing(list, static_cast<int32_t>(list.size()) + 1000, -5 * id);
        JsonNode* tree = Json::createObject();
        // Members print in the order they are added, so these calls must follow the order of the
        // reply.
        Json::addToObject(tree, "responseID", Json::createNumber(id));
        Json::addToObject(tree, "rsp", Json::createString("OK"));
        Json::addToObject(tree, "getChildrenResult", listing.toJSON());
        EXPECT_EQ(printTree(tree), Response(OK, id, listing).toJSON());
        ++id;
    }
    // The comparison above would miss a change made to both writers alike; this literal would not.
    EXPECT_EQ(R"({"responseID":2,"rsp":"OK","getChildrenResult":{"childCount":1,"pageToken":3,"childList":[)" +
                  kDefaultInfo + "]}}",
              Response(OK, 2, GetChildrenResponse({LightResourceInfo()}, 1, 3)).toJSON());
}

// A sender writes each reply over the string of the one before: whatever
// that held, long or short, the text is toJSON's.
TEST(Response, WrittenOverAnEarlierReplyTheTextIsToJSONs) {
    std::list<LightResourceInfo> many;
    for (int i = 0; i < 2000; ++i)
        many.emplace_back("file-" + std::to_string(i), "file-" + std::to_string(i), false, i, i, "text/plain",
                          LightResourceInfo::Properties{}, false, 0, false);
    // Long and short replies alternate, so the reused string has to shrink and to grow, and
    // listings are mixed with kinds that are not listings.
    const Response replies[] = {
        Response(OK, 1, GetChildrenResponse(many, 2000, 1000)),
        Response(OK, 2, GetChildrenResponse({LightResourceInfo()}, 1, 0)),
        Response(OK, 3, GetChildrenResponse({}, 0, 0)),
        Response(OK, 4, GetChildrenResponse(many, 2000, 2000)),
        Response(EXCEPTION, 5, "boom"),
        Response(OK, 6),
        Response(OK, 7, GetChildrenResponse({LightResourceInfo()}, 1, 0)),
    };
    // Even the first write meets old content, so a writer that appended would fail at once.
    std::string text = "left over from before";
    for (const Response& reply : replies) {
        reply.writeJSON(text);
        EXPECT_EQ(reply.toJSON(), text) << reply.getResponseID();
    }
}

TEST(Response, LogForms) {
    // The type is printed as a number: 20 for a reply with only a status, 0 for one with an error
    // text.
    EXPECT_EQ("Response: response ID=3, rsp=OK, type=20", logForm(Response(OK, 3)));
    EXPECT_EQ("Response: response ID=4, rsp=EXCEPTION, type=0, error=boom, error type=NOT_SET",
              logForm(Response(EXCEPTION, 4, "boom")));
    EXPECT_EQ("Response: response ID=1, rsp=OK, type=4, result=1",
              logForm(Response(OK, 1, true, RESPONSE_AUTHENTICATE)));
    // Unlike the authenticate reply above, a password reply does not print its flag in the log: it
    // shows "none" although the flag is true.
    EXPECT_EQ("Response: response ID=1, rsp=OK, type=5, result=none",
              logForm(Response(OK, 1, true, RESPONSE_PASSWORD)));
    GetMonitoredResponse failed(3);
    // Once an error is set, the log form is the error part alone, beginning with its comma, and
    // the request ID and counts are gone.
    failed.setError("denied", ERROR_TYPE_ACCESS);
    EXPECT_EQ(", error=denied, error type=ERROR_TYPE_ACCESS", logForm(failed));
    EXPECT_EQ("GetMonitoredResponse: requestID=3, complete=false, totalFileCount=-1, totalFolderCount=-1, "
              "totalByteCount=-1, currentFileCount=0, currentFolderCount=0, currentByteCount=0",
              logForm(GetMonitoredResponse(3)));
}

TEST(SessionParams, GoldenLineAndLogForm) {
    // The two time outs appear in the log form but not in the JSON line. The device ID is written
    // as an object of its own, with a member of the same name inside.
    SessionParams params("c", 443, "d", 444, DeviceID("abc"), "nas", 30000, 60000);
    EXPECT_EQ(R"({"controlHost":"c","controlPort":443,"dataHost":"d","dataPort":444,"deviceID":{"deviceID":"abc"},"deviceName":"nas","avSendActive":false,"avReceiveActive":false})",
              params.toJSON());
    // The first argument is the send flag and the second the receive flag; different values show
    // that they are not swapped. Before this call both were false in the JSON line.
    params.setAntivirusActive(true, false);
    EXPECT_TRUE(params.isAvSendActive());
    EXPECT_FALSE(params.isAvReceiveActive());
    EXPECT_EQ("control host=c, control port=443, data host=d, data port=444, device ID= DeviceID: id=abc, "
              "device name=nas, control time out=30000, data time out=60000, av send active=1, "
              "av receive active=0",
              logForm(params));
    // An empty data host together with zero time outs makes the parameters not valid; building
    // them does not throw.
    EXPECT_FALSE(SessionParams("c", 1, "", 2, DeviceID("x"), "n", 0, 0).isValid());
}

TEST(SessionParams, HostileTextsNeverChangeTheLine) {
    // Percent-marked words, quotes and braces that would change the structure of the line if they
    // were replaced or copied in without escaping.
    const std::string hostile[] = {"%quot%", "%objstart%", "a\"b", "%objend%,\"x\":1", "%objstart%{}%objend%"};
    for (const std::string& name : hostile) {
        // The same text serves as device ID and as device name, so both places in the line are
        // tried.
        const SessionParams params("c", 1, "d", 2, DeviceID(name), name, 0, 0);
        const JsonTree tree = parseTree(params.toJSON());
        ASSERT_TRUE(tree) << params.toJSON();
        EXPECT_EQ(name, Json::getString(tree.get(), "deviceName", "<none>")) << params.toJSON();
        const JsonNode* id = objectMember(tree.get(), "deviceID");
        ASSERT_TRUE(id) << params.toJSON();
        EXPECT_EQ(name, Json::getString(id, "deviceID", "<none>"));
        // The line has eight members at the top level. A text that broke out of its quotes and
        // added "x":1 would make nine.
        EXPECT_EQ(8, Json::arraySize(tree.get())) << params.toJSON();
        // The fallback is true, so a missing flag fails here as well as a wrong one.
        EXPECT_FALSE(Json::getBool(tree.get(), "avSendActive", true));
    }
}

TEST(ShareEntry, ReaderAndLog) {
    struct Case {
        const char* json;
        const char* log;
    };
    // An entry with a collection logs only that. Otherwise the missing alt and path print as
    // empty, and a missing hideEmpty counts as 1. The icon is a name in any case, printed in
    // capitals; the number 4 is not taken as an icon code and gives DEFAULT.
    const Case cases[] = {
        {R"({"collection":"X"})", "ShareEntry: collection=X"},
        {R"({"name":"n","alt":"a","path":"/p","icon":"documents"})",
         "ShareEntry: name=n, alt=a, path=/p, icon=DOCUMENTS, hideEmpty=1"},
        {R"({"name":"n","icon":4,"hideEmpty":false})", "ShareEntry: name=n, alt=, path=, icon=DEFAULT, hideEmpty=0"},
    };
    for (const Case& c : cases) {
        const JsonTree tree = parseTree(c.json);
        EXPECT_EQ(c.log, logForm(ShareEntry::fromJSON(tree.get())));
    }
}
