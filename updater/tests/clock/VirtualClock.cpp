// Linked into vessolin_testclock only, the updater built for process tests and
// the restart benchmark: with VESSOLIN_TEST_CLOCK naming a file, the
// updater's clock is the system's plus the milliseconds that file holds. A
// wait adds its length to the file at once instead of blocking, and lists it
// in the companion file "<file>.sleeps"; the test agent adds the length of its
// run. The throttle, the postponement and the pauses so keep their real
// lengths in the updater's time and take no real time. The production
// program `vessolin` has none of this.
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/TimeTools.h"
#include "updater/UpdaterClock.h"

namespace {

class VirtualClock : public tov_shared::UpdaterClock {
public:
    explicit VirtualClock(std::string path) : path_(std::move(path)) {}

    int64_t nowSeconds() override { return static_cast<int64_t>(nowMillis() / 1000); }
    uint64_t nowMillis() override { return static_cast<uint64_t>(tov_shared::TimeTools::nowMillis()) + offset(); }
    void sleepSeconds(int64_t seconds) override {
        if (seconds <= 0) return;
        const uint64_t moved = offset() + static_cast<uint64_t>(seconds) * 1000;
        std::ofstream(path_, std::ios::trunc) << moved << "\n";
        std::ofstream(path_ + ".sleeps", std::ios::app) << seconds << "\n";
    }

private:
    // A missing or unreadable file is no offset.
    uint64_t offset() const {
        uint64_t value = 0;
        std::ifstream in(path_);
        if (!(in >> value)) value = 0;
        return value;
    }

    std::string path_;
};

// Installed before main runs; never destroyed, so no exit path outlives it.
struct Installer {
    Installer() {
        if (const char* path = std::getenv("VESSOLIN_TEST_CLOCK"))
            tov_shared::UpdaterClock::install(new VirtualClock(path));
    }
} installer;

}  // namespace
