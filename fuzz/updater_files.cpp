// The updater's readers of outside files: the user configuration (the agent's
// configuration file), the update status file and the throttle file, each
// fed the input as its whole content.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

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

std::string installation() {
    static const std::string folder = [] {
        char model[] = "/tmp/vessolin-fuzz-updater-XXXXXX";
        const char* made = ::mkdtemp(model);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

void place(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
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
