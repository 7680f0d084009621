// The update status and throttle files: their exact contents after failures
// and checks, what a restarted updater reads back, the postponement delays
// and the throttle's waits on a fake clock.
#include <gtest/gtest.h>

#include <typeinfo>

#include "UpdaterTestSupport.h"
#include "common/tests/ForkedTest.h"

using namespace tov_shared;
using tov_shared::testing_support::readAll;
using tov_shared::testing_support::writeText;

namespace {

class UpdateStatusTest : public updater_test::InstallationTest {
protected:
    std::string statusFile() const { return file("vessolin.update.status"); }
    std::string throttleFile() const { return file("vessolin.update.last"); }
    // A restarted updater: the variables start over and read() loads the file.
    void restart() {
        update_status::version.clear();
        update_status::failCount = 0;
        update_status::failedAt = 0;
        update_status::failedTrial = false;
        update_status::read();
    }
};

TEST_F(UpdateStatusTest, FailuresAreCountedPerVersionAndSurviveARestart) {
    update_status::read();
    EXPECT_EQ(update_status::version, "");
    EXPECT_EQ(update_status::failCount, 0);

    update_status::incrementFailure("2.0.0");
    EXPECT_EQ(readAll(statusFile()), "version=2.0.0\nattempts=1\nfailed_at=" + std::to_string(clock.now) + "\n");
    update_status::incrementFailure("2.0.0");
    EXPECT_EQ(readAll(statusFile()), "version=2.0.0\nattempts=2\nfailed_at=" + std::to_string(clock.now) + "\n");
    EXPECT_EQ(update_status::getPostponeDelay(), 3600000u);

    restart();
    EXPECT_EQ(update_status::version, "2.0.0");
    EXPECT_EQ(update_status::failCount, 2);
    // The time of the last failure comes along, for the postponement.
    EXPECT_EQ(update_status::failedAt, clock.now);

    update_status::incrementFailure("3.1.22");
    EXPECT_EQ(readAll(statusFile()), "version=3.1.22\nattempts=1\nfailed_at=" + std::to_string(clock.now) + "\n");
}

TEST_F(UpdateStatusTest, ClearDeletesTheFileButKeepsTheCount) {
    EXPECT_NO_THROW(update_status::clear());  // no file: no failure
    update_status::incrementFailure("2.0.0");
    update_status::incrementFailure("2.0.0");
    update_status::clear();
    EXPECT_FALSE(testing_support::pathExists(statusFile()));
    EXPECT_EQ(update_status::failCount, 2);
    // The next failure of this process goes on counting.
    update_status::incrementFailure("2.0.0");
    EXPECT_EQ(readAll(statusFile()), "version=2.0.0\nattempts=3\nfailed_at=" + std::to_string(clock.now) + "\n");
}

// A version whose trial failed stays out for the longest postponement,
// also for a restarted updater, until a trial of that version passes.
TEST_F(UpdateStatusTest, AFailedTrialKeepsItsVersionOutLongest) {
    update_status::incrementFailure("2.0.2", true);
    EXPECT_EQ(readAll(statusFile()),
              "version=2.0.2\nattempts=1\nfailed_at=" + std::to_string(clock.now) + "\nfailed_trial=1\n");
    EXPECT_EQ(update_status::getPostponeDelay(), 7200000u);
    restart();
    EXPECT_EQ(update_status::getPostponeDelay(), 7200000u);
    // A trial of another version passing leaves the record.
    update_status::passTrial("2.0.3");
    EXPECT_EQ(update_status::version, "2.0.2");
    EXPECT_TRUE(testing_support::pathExists(statusFile()));
    update_status::passTrial("2.0.2");
    EXPECT_FALSE(testing_support::pathExists(statusFile()));
    EXPECT_EQ(update_status::getPostponeDelay(), 0u);
    restart();
    EXPECT_EQ(update_status::version, "");
    // Another version's failure starts a plain record.
    update_status::incrementFailure("2.0.2", true);
    update_status::incrementFailure("2.0.4");
    EXPECT_EQ(update_status::getPostponeDelay(), 30000u);
}

TEST_F(UpdateStatusTest, MalformedValuesLeaveTheVariables) {
    struct Case {
        const char* text;
        const char* version;
        int32_t count;
    } cases[] = {
        {"version=4.0.1\nattempts=3abc\n", "4.0.1", 7},
        {"version=4.0.1\nattempts= 3 \n", "4.0.1", 3},
        {"attempts=99999999999\n", "old", 7},
        {"attempts=-2\n", "old", -2},
        {"this is no ini line\n", "old", 7},
        {"", "old", 7},
    };
    for (const Case& c : cases) {
        update_status::version = "old";
        update_status::failCount = 7;
        writeText(statusFile(), c.text);
        update_status::read();
        EXPECT_EQ(update_status::version, c.version) << c.text;
        EXPECT_EQ(update_status::failCount, c.count) << c.text;
    }
}

TEST_F(UpdateStatusTest, PostponeDelayTable) {
    const std::pair<int32_t, uint64_t> cases[] = {{0, 0},       {1, 30000},   {2, 3600000},
                                                  {3, 5400000}, {4, 7200000}, {1000, 7200000},
                                                  {-1, 7200000}, {INT32_MIN, 7200000}};
    for (const auto& c : cases) {
        update_status::failCount = c.first;
        EXPECT_EQ(update_status::getPostponeDelay(), c.second) << c.first;
    }
}

TEST_F(UpdateStatusTest, WriteFailuresArePlainStandardErrors) {
    placeIn(dir / "missing");
    for (auto* write : {&update_status::write, &spam_blocker::write}) {
        try {
            write();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), typeid(std::exception));
        }
    }
    EXPECT_THROW(update_status::incrementFailure("2.0.0"), std::exception);
    EXPECT_THROW(spam_blocker::check(), std::exception);
    // A status file that cannot be deleted is the caller's error.
    placeIn(dir.path);
    ::mkdir(statusFile().c_str(), 0700);
    writeText(statusFile() + "/x", "");
    EXPECT_ANY_THROW(update_status::clear());
}

// ---- the throttle ----

TEST_F(UpdateStatusTest, ABurstOfChecksWaitsLongerFromTheFourthOn) {
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) {
        spam_blocker::check();
        files.push_back(readAll(throttleFile()));
        clock.now += 2;
    }
    EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{90, 120}));
    const int64_t start = 1765800000;
    EXPECT_EQ(files[0], "seconds_since_epoch=" + std::to_string(start) + "\ncount=1\n");
    EXPECT_EQ(files[2], "seconds_since_epoch=" + std::to_string(start + 4) + "\ncount=3\n");
    // The time is written after the wait.
    EXPECT_EQ(files[3], "seconds_since_epoch=" + std::to_string(start + 6 + 90) + "\ncount=4\n");
    EXPECT_EQ(files[4], "seconds_since_epoch=" + std::to_string(start + 8 + 90 + 120) + "\ncount=5\n");
}

TEST_F(UpdateStatusTest, StoredThrottleStates) {
    const int64_t now = clock.now;
    struct Case {
        std::string text;
        int32_t before;  // spam_blocker::count before the check
        std::vector<int64_t> sleeps;
        int32_t count;
    } cases[] = {
        {"seconds_since_epoch=" + std::to_string(now - 5) + "\ncount=25\n", 0, {600}, 26},
        {"seconds_since_epoch=" + std::to_string(now - 60) + "\ncount=9\n", 0, {}, 1},
        {"seconds_since_epoch=" + std::to_string(now - 59) + "\ncount=3\n", 0, {90}, 4},
        // A time in the future counts as a close check.
        {"seconds_since_epoch=" + std::to_string(now + 3600) + "\ncount=4\n", 0, {120}, 5},
        // A missing time is now; a missing count is 0.
        {"count=3\n", 0, {90}, 4},
        {"seconds_since_epoch=" + std::to_string(now) + "\n", 5, {}, 1},
        {"seconds_since_epoch=12x\ncount=3\n", 0, {90}, 4},
        {"seconds_since_epoch=-9223372036854775808\ncount=3\n", 0, {}, 1},
        // An unreadable file keeps the count of this process.
        {"not ini\n", 5, {}, 6},
    };
    for (const Case& c : cases) {
        clock.now = now;
        clock.sleeps.clear();
        spam_blocker::count = c.before;
        writeText(throttleFile(), c.text);
        spam_blocker::check();
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.text;
        EXPECT_EQ(spam_blocker::count, c.count) << c.text;
        int64_t waited = 0;
        for (int64_t s : c.sleeps) waited += s;
        EXPECT_EQ(readAll(throttleFile()), "seconds_since_epoch=" + std::to_string(now + waited) +
                                               "\ncount=" + std::to_string(c.count) + "\n")
            << c.text;
    }
    // No file: no wait, count 1.
    ::unlink(throttleFile().c_str());
    spam_blocker::count = 0;
    clock.sleeps.clear();
    spam_blocker::check();
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(readAll(throttleFile()), "seconds_since_epoch=" + std::to_string(clock.now) + "\ncount=1\n");
}

// With an agent to run meanwhile the throttle does not wait: the check it
// would hold back is skipped, the wait's end stored, and the next check may
// run only after it, as the waited one would have.
TEST_F(UpdateStatusTest, AdmitSkipsInsteadOfWaiting) {
    const int64_t now = clock.now;
    const auto state = [](int64_t time, int32_t count, const std::string& due = "") {
        return "seconds_since_epoch=" + std::to_string(time) + "\ncount=" + std::to_string(count) + "\n" +
               (due.empty() ? "" : "next_check=" + due + "\n");
    };
    struct Case {
        const char* name;
        std::string stored;
        int64_t due;        // what admit answers: 0 for a check that runs
        std::string after;  // the file afterwards
    } cases[] = {
        {"a fourth close check", state(now - 5, 3), now + 90, state(now - 5, 3, std::to_string(now + 90))},
        {"the longest wait", state(now - 5, 25), now + 600, state(now - 5, 25, std::to_string(now + 600))},
        {"before the stored end", state(now - 5, 3, std::to_string(now + 40)), now + 40,
         state(now - 5, 3, std::to_string(now + 40))},
        {"at the stored end: the waited check", state(now - 90, 3, std::to_string(now)), 0, state(now, 4)},
        {"a quiet minute after the end", state(now - 200, 3, std::to_string(now - 60)), 0, state(now, 1)},
        // A clock set back: an end further than the longest wait is no wait.
        {"an end too far ahead", state(now - 5, 1, std::to_string(now + 601)), 0, state(now, 2)},
        {"an end that does not read", state(now - 5, 3, "soon"), now + 90, state(now - 5, 3, std::to_string(now + 90))},
        {"a free check", state(now - 5, 2), 0, state(now, 3)},
    };
    for (const Case& c : cases) {
        clock.now = now;
        clock.sleeps.clear();
        writeText(throttleFile(), c.stored);
        EXPECT_EQ(spam_blocker::admit(), c.due) << c.name;
        EXPECT_TRUE(clock.sleeps.empty()) << c.name;
        EXPECT_EQ(readAll(throttleFile()), c.after) << c.name;
    }
    // Without an agent to run, the stored end is waited for.
    writeText(throttleFile(), state(now - 5, 3, std::to_string(now + 40)));
    spam_blocker::check();
    EXPECT_EQ(clock.sleeps, std::vector<int64_t>{40});
    EXPECT_EQ(readAll(throttleFile()), state(now + 40, 4));
}

TEST_F(UpdateStatusTest, LogLines) {
    testing_support::runForked([&] {
        const std::string logFile = startLog();
        writeText(throttleFile(), "seconds_since_epoch=" + std::to_string(clock.now) + "\ncount=3\n");
        spam_blocker::check();
        clock.now += 70;
        spam_blocker::check();
        update_status::read();
        update_status::incrementFailure("2.0.0");
        placeIn(dir / "missing");
        EXPECT_ANY_THROW(update_status::write());
        EXPECT_ANY_THROW(spam_blocker::write());
        ZLog::flush();
        const std::string log = readAll(logFile);
        for (const std::string& line : {
                 "Reading update throttle, path=" + throttleFile(),
                 std::string("Time since last update=0 seconds"),
                 std::string("Incrementing counter for update throttle due to repeated request, count=4"),
                 std::string("Caculated time to wait for update throttle=90 seconds"),
                 "Writing update throttle, path: " + throttleFile(),
                 std::string("Time since last update=70 seconds"),
                 std::string("Reseting counter for update throttle"),
                 "Reading update status, path=" + statusFile(),
                 std::string("Incrementing update failure count for version 2.0.0"),
                 "Writing update status, path: " + statusFile(),
                 std::string("WARNING"),
                 std::string("Error writing update status: "),
                 std::string("Error writing update throttle: "),
             })
            EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\n" << log;
    });
}

}  // namespace
