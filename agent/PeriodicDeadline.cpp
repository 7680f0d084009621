/*
 * Runs the agent's slow background chores from one repeating timer: the idle restart for updates,
 * the LDAP scan and the antivirus freshen. Each tick goes through perform() to performDueWork(),
 * which compares the clock with a time stamp kept per chore, and then arms the next tick. The
 * clock and most outside actions come in as hooks, while the periods for LDAP and freshen are read
 * from the settings at each tick, so a changed setting takes effect without a restart.
 */
#include "agent/PeriodicDeadline.h"

#include <exception>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "agent/Desktop.h"
#include "agent/Launcher.h"
#include "common/FileTools.h"
#include "common/TimeTools.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/DataHandler.h"
#include "ldap/LDAPManager.h"

namespace tov_shared {

namespace {
const uint64_t MINUTE_MILLIS = 60000;
const uint64_t HOUR_MILLIS = 3600000;
}  // namespace

PeriodicDeadline::Hooks PeriodicDeadline::Hooks::system() {
    Hooks hooks;
    hooks.now = [] { return static_cast<uint64_t>(TimeTools::nowMillis()); };
    hooks.deviceCount = [] { return Desktop::instanceCount(); };
    hooks.updatesAllowed = [] { return local_config::canUpdate; };
    hooks.requestUpdate = [] { Launcher::update(false, false); };
    // The batch runs on a thread of the manager's own, never on the timer's.
    hooks.ldapScan = [] { LDAPManager::getInstance()->startPeriodicScans(); };
    hooks.runFreshen = [](const std::string& command) {
        // The command's output lands in this local buffer and is dropped; only the exit code goes
        // back.
        std::vector<char> buffer(FRESHEN_BUFFER_SIZE);
        // An administrator's command line, run as configured.
        return FileTools::runCommand(command, "r", buffer.data(), FRESHEN_BUFFER_SIZE, nullptr, "",
                                     true, nullptr, FRESHEN_TIMEOUT_MILLIS);
    };
    return hooks;
}

// The idle stamp starts at the current time, so a fresh process waits a full period before its
// first update restart. Arming here gives run() work to wait for; without it, it would return at
// once.
PeriodicDeadline::PeriodicDeadline(Hooks hooksIn)
    : hooks(std::move(hooksIn)),
      timer(std::make_unique<boost::asio::deadline_timer>(service)),
      lastIdleUpdateTest(hooks.now()) {
    ZLOG_INFO << "Creating idle deadline timer with period of " << TICK_SECONDS << " second(s)";
    arm();
}

PeriodicDeadline::~PeriodicDeadline() { stop(); }

// The timer fires once per arming, so each tick has to call this again.
void PeriodicDeadline::arm() {
    timer->expires_from_now(boost::posix_time::seconds(TICK_SECONDS));
    timer->async_wait([this](const boost::system::error_code& error) { perform(error); });
}

void PeriodicDeadline::run() { service.run(); }

void PeriodicDeadline::start() {
    thread = std::thread([this] {
        // An exception leaving a thread function would end the whole process; here it ends just
        // the periodic work.
        try {
            run();
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Periodic timer ended: " << e.what();
        }
    });
}

void PeriodicDeadline::stop() {
    service.stop();
    // A thread cannot join itself, so a stop called from a hook on the timer thread stops the
    // service and returns.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void PeriodicDeadline::perform(const boost::system::error_code& error) {
    if (error) return;  // cancelled: the service is going away
    // Arming after the work keeps ticks from overlapping: a long freshen delays the next tick
    // instead of queuing more.
    performDueWork();
    arm();
}

void PeriodicDeadline::performDueWork() {
    uint64_t now = hooks.now();
    // The stamp moves only when a restart was requested. With a device present the test therefore
    // stays due, and the restart comes at the first tick that finds none.
    if (now - lastIdleUpdateTest > IDLE_UPDATE_PERIOD_MILLIS && hooks.deviceCount() == 0 &&
        hooks.updatesAllowed()) {
        ZLOG_INFO << "Restarting idle server to test for updates...";
        // Returns only when the signal file could not be made.
        hooks.requestUpdate();
        lastIdleUpdateTest = now;
    }

    CfgSettings& settings = *DataHandler::getSettings();
    now = hooks.now();
    // A refresh of 30 gives 30 * 60000 = 1800000 ms, and the scan is due once more than that has
    // passed. The clock is read again first, since the step above may have taken time.
    if (now - lastLdapScan > settings.getLdapRefresh() * MINUTE_MILLIS) {
        if (hooks.ldapScan) hooks.ldapScan();
        lastLdapScan = hooks.now();
    }

    now = hooks.now();
    const uint64_t freshenPeriod =
        static_cast<uint64_t>(settings.getAntivirusBuiltinFreshHours()) * HOUR_MILLIS;
    // With 24 hours the period is 86400000 ms. The stamp below is renewed even when no command is
    // set, so one configured later may wait up to a full period.
    if (now - lastAntivirusFreshen > freshenPeriod) {
        try {
            const std::string command = settings.getAntivirusBuiltinFreshCommand();
            if (!command.empty()) {
                ZLOG_INFO << "Testing for builtin antivirus definition updates...";
                const int code = hooks.runFreshen(command);
                ZLOG_INFO << "Freshen returned exit code: " << code;
            }
        } catch (...) {
            // A failed freshen waits for the next period like a done one.
        }
        // Read after the command has ended, so its running time does not count towards the next
        // period.
        lastAntivirusFreshen = hooks.now();
    }
}

}  // namespace tov_shared
