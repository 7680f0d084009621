// Every log line of the thumbs test binary, at TRACE, into a private folder.
// One capture serves the whole binary; each test reads what was logged after
// its mark.
#pragma once

#include <string>

#include "common/ZLog.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace thumbs_testing {

class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }
    ~LogCapture() { ZLog::shutdown(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void mark() { start = all().size(); }
    std::string text() {
        const std::string whole = all();
        return whole.size() > start ? whole.substr(start) : std::string();
    }

private:
    LogCapture() {
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("thumbs", true, false, LOG_TRACE, 5, 1 << 26);
    }
    std::string all() {
        ZLog::flush();
        return testing_support::readAll(dir / "thumbs.0.log");
    }

    testing_support::TempDir dir;
    size_t start = 0;
};

}  // namespace thumbs_testing
}  // namespace tov_shared
