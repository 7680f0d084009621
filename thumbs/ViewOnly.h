// View-only delivery: one local file converted to PDF (or another type the
// request names) by the external document converter at "view-only.location".
// At most "view-only.instances" conversions run at once (read at every
// admission test); the others wait. A keep-alive thread, started by the
// first request and stopped at process exit, asks every waiting or running
// caller for a keep-alive every 10 seconds.
//
// The converter runs as the calling thread's account (never as root) on a
// copy of the source in a 0700 work folder of that account's, its working
// folder and HOME, removed before convert returns. Its result is copied out
// into a private 0700 folder of the process; that folder is what the caller
// gets as outDir and removes after streaming.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class IViewOnlyKeepAlive;

class ViewOnly {
public:
    ViewOnly() = delete;

    // True when the converter location names an existing file.
    static bool isAvailable();

    // Converts source (opened with the calling thread's identity) and returns
    // the result's path; outDir receives the folder holding it. spooler may
    // be null (no keep-alives). encrypted is the caller's: it decides what a
    // failure means for its transfer.
    // Throws view_only_exception "View only components not installed" before
    // anything is registered, view_only_conversion_exception for a failed
    // conversion (whose folder is then already removed).
    static std::string convert(const std::string& source, const std::string& mime,
                               IViewOnlyKeepAlive* spooler, std::string& outDir, bool encrypted);

    // Intervals, for tests: keep-alive cycle, admission re-test and the
    // converter's time-out (its process group is killed after it).
    struct Timing {
        int64_t keepAliveMillis = 10000;
        int64_t admissionRetestMillis = 10000;
        int64_t conversionTimeoutMillis = 3600000;
    };
    static void setTiming(const Timing& timing);
    static Timing getTiming();
    // Whether a request of this process has started the keep-alive thread.
    static bool keepAliveStarted();

private:
    // input: the source, open for reading.
    static std::string runConversion(int input, const std::string& source, const std::string& mime,
                                     std::string& outDir);
};

}  // namespace tov_shared
