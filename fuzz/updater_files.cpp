// The updater's readers of outside files: the user configuration (the agent's
// configuration file), the update status file and the throttle file, each
// fed the input as its whole content.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "updater/SpamBlocker.h"
#include "updater/UpdateStatus.h"
#include "updater/UpdaterClock.h"
#include "updater/UserConfiguration.h"

namespace {

// Time stands still and waits return at once.
class StillClock : public tov_shared::UpdaterClock {
public:
    int64_t nowSeconds() override { return 1765800000; }
    uint64_t nowMillis() override { return 1765800000000ULL; }
    void sleepSeconds(int64_t) override {}
};

// The installation folder, on tmpfs and removed at exit.
const std::string& installation() {
    static const fuzz_support::ScratchDir folder;
    return folder.path;
}

void place(const std::string& path, const uint8_t* data, size_t size) {
    fuzz_support::writeFile(path, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StillClock clock;
    static const bool ready = [] {
        tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
        tov_shared::FileTools::setPaths(installation() + "/vessolin", "vessolinapp");
        tov_shared::UpdaterClock::install(&clock);
        return true;
    }();
    (void)ready;
    const std::string folder = installation();
    place(folder + "/.vessolin-config", data, size);
    place(folder + "/vessolin.update.status", data, size);
    place(folder + "/vessolin.update.last", data, size);
    std::string server;
    tov_shared::readUserConfiguration(server);
    tov_shared::update_status::read();
    (void)tov_shared::update_status::getPostponeDelay();
    try {
        tov_shared::spam_blocker::check();
    } catch (const std::exception&) {
    }
    return 0;
}
