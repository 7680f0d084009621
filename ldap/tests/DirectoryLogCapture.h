// The log of a forked test child in a file of its own, every level on.
#pragma once

#include <string>

#include "common/ZLog.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {

class DirectoryLogCapture {
public:
    DirectoryLogCapture() {
        ZLog::setCustomLogPath(dir.path);
        ZLog::init("ldap", true, false, LOG_TRACE, 5, 1 << 24);
    }
    ~DirectoryLogCapture() { ZLog::shutdown(); }
    DirectoryLogCapture(const DirectoryLogCapture&) = delete;
    DirectoryLogCapture& operator=(const DirectoryLogCapture&) = delete;
    std::string text() {
        ZLog::flush();
        return readAll(dir / "ldap.0.log");
    }

private:
    TempDir dir;
};

}  // namespace testing_support
}  // namespace tov_shared
