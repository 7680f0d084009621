// View-only delivery: one local file converted to PDF (or another type the
// request names) by the external document converter at "view-only.location".
// At most "view-only.instances" conversions run at once (read at every
// admission test); the others wait. A keep-alive thread, started by the
// first request, asks every waiting or running caller for a keep-alive every
// 10 seconds.
//
// The agent's services build the process's instance, install it behind
// getInstance and stop it at shutdown; a test builds its own and installs it
// for its scope (InstalledInstance). The instance owns the keep-alive
// thread: stop ends and joins it, and none starts again; conversions still
// run. Destroy it only once no caller is inside convertInTurn.
//
// The converter runs as the calling thread's account (never as root) on a
// copy of the source in a 0700 work folder of that account's, its working
// folder and HOME, removed before convert returns. Its result is copied out
// into a private 0700 folder of the process; that folder is what the caller
// gets as outDir and removes after streaming.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "common/KeepAlivePump.h"

namespace tov_shared {

class IViewOnlyKeepAlive;

class ViewOnly {
public:
    // Intervals, for tests: keep-alive cycle, admission re-test and the
    // converter's time-out (its process group is killed after it).
    struct Timing {
        int64_t keepAliveMillis = 10000;
        int64_t admissionRetestMillis = 10000;
        int64_t conversionTimeoutMillis = 3600000;
    };

    ViewOnly();
    explicit ViewOnly(const Timing& timing);
    ~ViewOnly();  // stops
    ViewOnly(const ViewOnly&) = delete;
    ViewOnly& operator=(const ViewOnly&) = delete;

    // The instance the agent's services installed, else the process's
    // default.
    static ViewOnly& getInstance();

    // True when the converter location names an existing file.
    static bool isAvailable();

    // convertInTurn of getInstance.
    static std::string convert(const std::string& source, const std::string& mime,
                               IViewOnlyKeepAlive* spooler, std::string& outDir, bool encrypted);

    // Converts source (opened with the calling thread's identity) and returns
    // the result's path; outDir receives the folder holding it. spooler may
    // be null (no keep-alives). encrypted is the caller's: it decides what a
    // failure means for its transfer.
    // Throws view_only_exception "View only components not installed" before
    // anything is registered, view_only_conversion_exception for a failed
    // conversion (whose folder is then already removed).
    std::string convertInTurn(const std::string& source, const std::string& mime, IViewOnlyKeepAlive* spooler,
                              std::string& outDir, bool encrypted);

    // Ends the keep-alive thread and joins it; a second call waits for the
    // first.
    void stop();

    void setTiming(const Timing& timing);
    Timing getTiming();
    // Whether a request has started the keep-alive thread.
    bool keepAliveStarted();

private:
    class Registration;
    struct Registered {
        IViewOnlyKeepAlive* spooler;
        bool running;
    };

    // The pump's tick: a keep-alive for every listed caller.
    void keepListedAlive();
    // input: the source, open for reading.
    std::string runConversion(int input, const std::string& source, const std::string& mime, std::string& outDir);

    // One lock guards the list, the running marks, the timing and the
    // admission wait, so a wake-up can never fall between a failed
    // admission test and the wait. Keep-alives are asked for under it; the
    // pump is started and its cycle set under it (before the pump's lock).
    std::mutex spoolermtx;
    std::condition_variable cond;      // a conversion ended or the limit may have changed
    std::list<Registered> spoolers;
    size_t runningCount = 0;
    Timing timing;
    KeepAlivePump pump;  // last: joined before the members it uses go
};

}  // namespace tov_shared
