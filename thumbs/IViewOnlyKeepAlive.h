// What a view-only conversion's caller offers so its connection stays open
// while it waits for a conversion slot and while the converter runs. The
// data channel's spooler implements it; thumbs/ never sees the spooler.
#pragma once

#include <string>

namespace tov_shared {

class IViewOnlyKeepAlive {
public:
    virtual ~IViewOnlyKeepAlive() = default;
    // Called by the keep-alive thread every cycle, under the view-only list
    // lock, only while the caller's own thread is inside ViewOnly::convert:
    // sendPrepend("application/pdf", true, false), a NOOP frame on the data
    // connection. It must not call back into ViewOnly; failures are its own
    // affair (an escaping exception is logged and the next caller served).
    virtual void sendPrepend(const std::string& mime, bool prepend, bool fromFile) = 0;
};

}  // namespace tov_shared
