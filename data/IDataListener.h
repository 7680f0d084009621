// What a transfer's spooler reports to its data socket, on the spooler's
// thread: activity, the start, and at most one closing report (complete,
// data error or socket error).
#pragma once

#include <cstdint>
#include <exception>

namespace tov_shared {

class IDataListener {
public:
    virtual ~IDataListener() = default;
    // Content or preparation failed.
    virtual void dataError(const std::exception& e) = 0;
    // The data connection failed.
    virtual void socketError(const std::exception& e) = 0;
    // bytes just moved; 0 for a keep-alive.
    virtual void refreshMonitor(int64_t bytes) = 0;
    virtual void requestStarted() = 0;
    virtual void requestComplete() = 0;
};

}  // namespace tov_shared
