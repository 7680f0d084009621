// The process-wide gate for zip downloads: one compression runs at a time in
// the whole agent and the others wait their turn. While a caller waits or
// compresses it stands in a keep-alive list; a pump thread (started by the
// first compression, stopped and joined at exit) and each waiter's own
// wake-ups ask it for a keep-alive (a NOOP frame), at least every cycle.
//
// A caller is listed only while its own thread is inside compress(), so a
// keep-alive never meets that caller's transfer on the connection. A client
// that closes stops waiting, or stops its running compression, and frees the
// slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "thumbs/IViewOnlyKeepAlive.h"

namespace tov_shared {

// What a compression's caller offers: keep-alives and its closed flag.
class ICompressionClient : public IViewOnlyKeepAlive {
public:
    virtual bool isClosed() const = 0;
};

class CompressSpooledData {
public:
    CompressSpooledData() = delete;

    // Blocks until the archive has been written into destinationFd (open for
    // writing; the caller keeps and closes it). The status of
    // Utilities::compressFiles: 0 written, 1 not created, 3 not closed, 4 a
    // file failed or the client closed. A throwing compression frees the
    // slot and throws compression_exception with its message.
    static int compress(int destinationFd, const std::vector<std::string>& files,
                        const std::vector<std::string>& names, ICompressionClient* client);
    // The abort test handed to the zip writer: false for null, else the
    // client's closed flag.
    static bool checkAbort(void* client);

    // The keep-alive cycle (10 s), for tests.
    static void setKeepAliveMillis(int64_t millis);
    // Whether a compression of this process has started the pump.
    static bool pumpStarted();
    // Listed clients and running compressions, for tests.
    static size_t listed();
    static int32_t active();

private:
    // Unlists the client and, when it held the slot, frees it and wakes the
    // waiters.
    static void finalize(ICompressionClient* client, bool heldSlot);
};

}  // namespace tov_shared
