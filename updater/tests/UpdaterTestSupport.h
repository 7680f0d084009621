// Fixture pieces of the updater's tests: an installation folder of its own
// (FileTools paths pointed at a temporary folder and restored afterwards),
// the updater's process-wide variables reset, and a clock that only moves
// when told to or when the code under test sleeps.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/FileTools.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"
#include "common/tests/TestSupport.h"
#include "updater/SpamBlocker.h"
#include "updater/UpdateStatus.h"
#include "updater/UpdaterClock.h"

namespace updater_test {

class FakeClock : public tov_shared::UpdaterClock {
public:
    int64_t nowSeconds() override { return now; }
    uint64_t nowMillis() override { return static_cast<uint64_t>(now) * 1000; }
    void sleepSeconds(int64_t seconds) override {
        sleeps.push_back(seconds);
        now += seconds;
    }
    int64_t now = 1765800000;
    std::vector<int64_t> sleeps;
};

class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedDebug = tov_shared::ZavicLibrary::debug;
        placeIn(dir.path);
        tov_shared::update_status::version.clear();
        tov_shared::update_status::failCount = 0;
        tov_shared::update_status::failedAt = 0;
        tov_shared::update_status::failedTrial = false;
        tov_shared::spam_blocker::count = 0;
        tov_shared::UpdaterClock::install(&clock);
    }
    void TearDown() override {
        tov_shared::UpdaterClock::install(nullptr);
        tov_shared::FileTools::clearPaths();
        tov_shared::ZavicLibrary::debug = savedDebug;
    }
    // The installation folder becomes folder (which need not exist).
    static void placeIn(const std::string& folder) {
        tov_shared::FileTools::setPaths(folder + "/vessolin", "vessolinapp");
    }
    std::string file(const std::string& name) const { return dir / name; }
    // In a forked child: the logger writes every level to the returned file.
    std::string startLog() const {
        const std::string logs = dir / "logs";
        ::mkdir(logs.c_str(), 0700);
        tov_shared::ZLog::setCustomLogPath(logs);
        tov_shared::ZLog::init("t", true, false, tov_shared::LOG_TRACE, 5, 1 << 20);
        return logs + "/t.0.log";
    }

    tov_shared::testing_support::TempDir dir;
    FakeClock clock;

private:
    bool savedDebug = false;
};

}  // namespace updater_test
