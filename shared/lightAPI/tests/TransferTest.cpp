/*
 * Covers three parts of a data transfer: converting between plain and encrypted sizes, deciding
 * whether a path is encrypted, and remembering stages and errors per transfer. The map keeps its
 * records under device and request together; collect() stores a stage, addError() appends an
 * error, and snapshot() hands both to the response that is written as JSON. Old records are
 * dropped while something new is stored, not while reading, so the order of stores and clock
 * changes in these tests matters. The clock is a lambda over a local variable, which lets a test
 * move time without waiting.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/Json.h"
#include "common/MimeTypeMap.h"
#include "shared/lightAPI/DataSpoolerErrorMap.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/ResultRecords.h"
#include "shared/lightAPI/TransferRules.h"

using namespace tov_shared;

TEST(TransferRules, SizeTables) {
    // Each started block of 131072 plain bytes grows by 24. So 131072 gives 131096, while 131073
    // starts a second block and gives 131073 + 48 = 131121. A size of 0 starts no block and stays
    // 0, and a negative size gives -1.
    const std::pair<int64_t, int64_t> encrypted[] = {
        {-1, -1}, {0, 0}, {1, 25}, {131071, 131095}, {131072, 131096}, {131073, 131121}, {262144, 262192}};
    for (const auto& row : encrypted) EXPECT_EQ(row.second, TransferRules::encryptedSize(row.first)) << row.first;
    // The reverse counts started blocks of 131096 and takes 24 off for each: 262192 is two blocks,
    // so 262192 - 48 = 262144. An input of 24 leaves 0 plain bytes.
    const std::pair<int64_t, int64_t> plain[] = {
        {-5, -1}, {0, 0}, {25, 1}, {131096, 131072}, {131121, 131073}, {262192, 262144}, {24, 0}};
    for (const auto& row : plain) EXPECT_EQ(row.second, TransferRules::plainSize(row.first)) << row.first;
    for (int64_t n : {1, 1000, 131072, 131073, 5000000}) {
        EXPECT_EQ(n, TransferRules::plainSize(TransferRules::encryptedSize(n))) << n;
    }
    // Sizes from the service at the 64-bit edges neither wrap nor go negative
    // where they fit.
    EXPECT_EQ(-1, TransferRules::encryptedSize(INT64_MAX));
    EXPECT_EQ(-1, TransferRules::encryptedSize(INT64_MIN));
    // INT64_MAX is odd and 131096 is even, so the division leaves a remainder and the + 1 counts
    // that last partial block.
    const int64_t largest = INT64_MAX - 24 * (INT64_MAX / 131096 + 1);
    EXPECT_EQ(largest, TransferRules::plainSize(INT64_MAX));
    // A whole number of blocks whose encrypted size still fits must not be refused. Dividing
    // before multiplying keeps the test's own arithmetic within 64 bits.
    EXPECT_EQ(INT64_MAX / 131096 * 131096, TransferRules::encryptedSize(INT64_MAX / 131096 * 131072));
    EXPECT_EQ(-1, TransferRules::plainSize(INT64_MIN));
}

TEST(TransferRules, NeedsEncryptionTable) {
    // The table below relies on these three classifications. If one changed, its rows would fail
    // for a reason outside TransferRules, so the test stops here first.
    ASSERT_TRUE(MimeTypeMap::isImage(MimeTypeMap::lookup("a.jpg")));
    ASSERT_TRUE(MimeTypeMap::isVideo(MimeTypeMap::lookup("a.mp4")));
    ASSERT_TRUE(MimeTypeMap::isAudio(MimeTypeMap::lookup("a.mp3")));
    struct Case {
        bool typeRules;
        int32_t security;
        const char* path;
        bool encrypted;
    };
    // Bit 0x01 turns encryption on, and without type rules nothing else counts. With them, 0x10
    // exempts images, 0x08 video and 0x20 audio. So 0x09 leaves a.mp4 plain but still encrypts
    // a.jpg, 0x39 exempts all three kinds yet encrypts a.pdf, and 0x10 alone encrypts nothing.
    const Case cases[] = {
        {false, 0x00, "a.jpg", false}, {false, 0x01, "a.jpg", true},  {false, 0x11, "a.jpg", true},
        {true, 0x00, "a.txt", false},  {true, 0x01, "a.jpg", true},   {true, 0x11, "a.jpg", false},
        {true, 0x11, "a.txt", true},   {true, 0x09, "a.mp4", false},  {true, 0x09, "a.jpg", true},
        {true, 0x21, "a.mp3", false},  {true, 0x39, "a.pdf", true},   {true, 0x10, "a.jpg", false},
    };
    for (const Case& c : cases) {
        // A failure prints security in decimal, so 0x11 shows up as 17.
        EXPECT_EQ(c.encrypted, TransferRules::needsEncryption(c.typeRules, c.security, c.path))
            << c.typeRules << " " << c.security << " " << c.path;
    }
}

TEST(DataSpoolerErrorMap, StatesAreKeyedByDeviceAndRequest) {
    int64_t now = 1000000;
    // The lambda holds a reference to now, so a later change to the variable is seen by the map at
    // its next clock call.
    DataSpoolerErrorMap map([&now] { return now; });
    EXPECT_EQ(0, map.getState("dev", 1));
    EXPECT_EQ("DATA_STATE_NOT_SET", map.getStateName("dev", 1));
    map.collect("dev", 1, DATA_STATE_OPEN_FILE);
    // A second stage for the same device and request replaces the first, while request 1 of
    // "other" keeps its own.
    map.collect("dev", 1, DATA_STATE_STREAMING);
    map.collect("other", 1, DATA_STATE_COMPLETE);
    // A stage number without a name reads as DATA_STATE_NOT_SET and does not fail, as does -1
    // below.
    map.collect("dev", 2, 8);
    EXPECT_EQ("DATA_STATE_STREAMING", map.getStateName("dev", 1));
    EXPECT_EQ("DATA_STATE_COMPLETE", map.getStateName("other", 1));
    EXPECT_EQ("DATA_STATE_NOT_SET", map.getStateName("dev", 2));
    EXPECT_EQ("DATA_STATE_NOT_SET", DataSpoolerErrorMap::stateName(-1));

    map.addError("dev", DataSpoolerError(1, ERROR_TYPE_OPEN, "cannot open", now));
    map.addError("other", DataSpoolerError(1, ERROR_TYPE_PKI, "", now));
    ASSERT_EQ(1u, map.getErrors("dev", 1).size());
    EXPECT_EQ("cannot open", map.getErrors("dev", 1).front().getDescription());
    EXPECT_TRUE(map.getErrors("dev", 9).empty());

    const GetDataMonitoredResponse answer(DeviceID("dev"), 1, map.snapshot("dev", 1));
    const JsonTree json(answer.toJSON());
    // The device ID given to the response does not appear in its JSON.
    EXPECT_EQ(R"({"state":"DATA_STATE_STREAMING","requestID":1,"errors":[{"type":"ERROR_TYPE_OPEN","information":"Error opening resource","description":"cannot open"}]})",
              Json::toString(json.get()));
    // An error with an empty description is written without that member, not with an empty string.
    const JsonTree noDescription(map.getErrors("other", 1).front().toJson());
    EXPECT_EQ(R"({"type":"ERROR_TYPE_PKI","information":"Error during PKI authorization"})",
              Json::toString(noDescription.get()));
}

TEST(DataSpoolerErrorMap, ErrorsExpireAfter600Seconds) {
    int64_t now = 1000000;
    DataSpoolerErrorMap map([&now] { return now; });
    // The lifetime is inclusive: an age of exactly 600 seconds still counts, 601 does not.
    EXPECT_FALSE(DataSpoolerError(1, ERROR_TYPE_OPEN, "x", now - 600).isExpired(now));
    EXPECT_TRUE(DataSpoolerError(1, ERROR_TYPE_OPEN, "x", now - 601).isExpired(now));

    map.collect("dev", 1, DATA_STATE_STREAMING);
    // Errors carry their own time, so one that is already too old can be stored. Storing it does
    // not remove it.
    map.addError("dev", DataSpoolerError(1, ERROR_TYPE_OPEN, "old", now - 601));
    // Expired records stay readable until the next store.
    EXPECT_EQ(1u, map.getErrors("dev", 1).size());
    map.addError("dev", DataSpoolerError(1, ERROR_TYPE_OPEN, "young", now));
    ASSERT_EQ(1u, map.getErrors("dev", 1).size());
    EXPECT_EQ("young", map.getErrors("dev", 1).front().getDescription());
    now += 601;
    EXPECT_EQ("DATA_STATE_STREAMING", map.getStateName("dev", 1));
    // A store for request 2 also clears the expired error of request 1, because expiry is not
    // limited to the request being written.
    map.addError("dev", DataSpoolerError(2, ERROR_TYPE_OPEN, "new", now));
    EXPECT_TRUE(map.getErrors("dev", 1).empty());
    EXPECT_EQ(1u, map.getErrors("dev", 2).size());
    // Its stage stays: the transfer has not ended.
    EXPECT_EQ("DATA_STATE_STREAMING", map.getStateName("dev", 1));
}

// Stages are recorded at step boundaries only: a transfer that streams for
// longer than the lifetime keeps its stage whatever other transfers record;
// only an ended transfer's stage goes, once its lifetime has passed.
TEST(DataSpoolerErrorMap, ARunningTransferKeepsItsStagePastTheLifetime) {
    int64_t now = 1000000;
    DataSpoolerErrorMap map([&now] { return now; });
    // The kept column is the expectation after 601 seconds: of these stages only
    // DATA_STATE_COMPLETE counts as ended and may go.
    const struct {
        int64_t request;
        int32_t stage;
        bool kept;
    } transfers[] = {
        {1, DATA_STATE_STREAMING, true},      {2, DATA_STATE_COMPRESSING, true},
        {3, DATA_STATE_VIRUS_SCANNING, true}, {4, DATA_STATE_OPEN_FILE, true},
        {5, DATA_STATE_COMPLETE, false},      {6, DATA_STATE_AUTHENTICATING, true},
    };
    for (const auto& t : transfers) map.collect("dev", t.request, t.stage);
    now += 601;
    // Others record, by stage and by error.
    map.collect("other", 1, DATA_STATE_STREAMING);
    map.addError("other", DataSpoolerError(2, ERROR_TYPE_OPEN, "x", now));
    // Request 7 ends at the moved clock, 601 seconds after the others, so its own lifetime starts
    // here.
    map.collect("dev", 7, DATA_STATE_COMPLETE);
    for (const auto& t : transfers)
        EXPECT_EQ(t.kept ? DataSpoolerErrorMap::stateName(t.stage) : "DATA_STATE_NOT_SET",
                  map.getStateName("dev", t.request))
            << t.request;
    // Much later still: the running ones stay; the one that ended within
    // the lifetime stays until its own has passed.
    now += 6000;
    // This store triggers the cleanup; moving the clock alone would leave request 7 in place.
    map.collect("dev", 8, DATA_STATE_STREAMING);
    EXPECT_EQ("DATA_STATE_STREAMING", map.getStateName("dev", 1));
    EXPECT_EQ("DATA_STATE_NOT_SET", map.getStateName("dev", 7));
    // Request 9 ends now and is exactly 600 seconds old at the next store, which is the last
    // moment it survives.
    map.collect("dev", 9, DATA_STATE_COMPLETE);
    now += 600;
    map.collect("dev", 10, DATA_STATE_OPEN_FILE);
    EXPECT_EQ("DATA_STATE_COMPLETE", map.getStateName("dev", 9));
}

// The error of request 2 is 700 seconds old, yet it survives the third store because a younger
// record was stored ahead of it. Cleanup that tested every record would drop it and fail here;
// stopping at the first unexpired one keeps it until the record in front has gone.
TEST(DataSpoolerErrorMap, ClockSetBackKeepsOrderOfExpiry) {
    int64_t now = 1000000;
    DataSpoolerErrorMap map([&now] { return now; });
    map.addError("dev", DataSpoolerError(1, ERROR_TYPE_OPEN, "younger first", now - 10));
    map.addError("dev", DataSpoolerError(2, ERROR_TYPE_OPEN, "older behind", now - 700));
    map.addError("dev", DataSpoolerError(3, ERROR_TYPE_OPEN, "trigger", now));
    EXPECT_EQ(1u, map.getErrors("dev", 2).size());
}
