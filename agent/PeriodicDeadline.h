// The agent's housekeeping clock. Every 20 seconds, on a thread the object
// owns, it does what is due: the idle update test (no device for two hours:
// ask the updater to look for updates), the periodic LDAP scan, and the
// built-in antivirus definition freshen. Each runs on its own period; the
// next tick is armed 20 seconds after the work of the last one ended.
//
// The clock and the actions that reach outside the timer are hooks, so the
// work can be driven through time that is not the wall clock. stop() (and the
// destructor) stop the service and join the thread: nothing the tick uses is
// destroyed while a tick runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace tov_shared {

class PeriodicDeadline {
public:
    static constexpr int TICK_SECONDS = 20;
    static constexpr uint64_t IDLE_UPDATE_PERIOD_MILLIS = 7200000;
    static constexpr int FRESHEN_BUFFER_SIZE = 4096;
    static constexpr int64_t FRESHEN_TIMEOUT_MILLIS = 3600000;

    struct Hooks {
        // Milliseconds since the epoch.
        std::function<uint64_t()> now;
        // Number of registered devices.
        std::function<int()> deviceCount;
        // Whether the agent may ask for updates.
        std::function<bool()> updatesAllowed;
        // Asks the updater for an update; ends the agent when it can.
        std::function<void()> requestUpdate;
        // Starts the periodic LDAP scan batch; returns at once.
        std::function<void()> ldapScan;
        // Runs the freshen command line; its exit code.
        std::function<int(const std::string&)> runFreshen;

        // The agent's own: wall clock, desktop registry, Launcher::update,
        // the command runner.
        static Hooks system();
    };

    // Logs the period and arms the first tick.
    explicit PeriodicDeadline(Hooks hooks = Hooks::system());
    ~PeriodicDeadline();
    PeriodicDeadline(const PeriodicDeadline&) = delete;
    PeriodicDeadline& operator=(const PeriodicDeadline&) = delete;

    // Runs the timer's service on the calling thread until stop().
    void run();
    // run() on a thread of the object's own.
    void start();
    // Stops the service and joins the thread started by start().
    void stop();

    // The tick handler: the due work, then the next tick.
    void perform(const boost::system::error_code& error);
    // The due work of one tick, in order: idle update test, LDAP scan,
    // antivirus freshen.
    void performDueWork();

private:
    void arm();

    Hooks hooks;
    boost::asio::io_context service;
    std::unique_ptr<boost::asio::deadline_timer> timer;
    uint64_t lastIdleUpdateTest;
    uint64_t lastAntivirusFreshen = 0;
    uint64_t lastLdapScan = 0;
    std::thread thread;
};

}  // namespace tov_shared
