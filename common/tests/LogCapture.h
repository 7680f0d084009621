// Every log line of the test binary, at TRACE, into a private folder. One
// capture serves the whole binary (the logger's consumer thread starts once
// and stops at exit); each test reads what was logged after its mark.
#pragma once

#include <string>

#include "common/ZLog.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {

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
    bool waitFor(const std::string& what, size_t count = 1) {
        return waitUntil([&] { return countOf(text(), what) >= count; });
    }

private:
    LogCapture() {
        keepToTheEnd(dir.path);
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("test", true, false, LOG_TRACE, 5, 1 << 26);
    }
    std::string all() {
        ZLog::flush();
        return readAll(dir / "test.0.log");
    }

    TempDir dir;
    size_t start = 0;
};

}  // namespace testing_support
}  // namespace tov_shared
