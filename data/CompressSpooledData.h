// The gate for zip downloads: one compression runs at a time in the whole
// agent and the others wait their turn. While a caller waits or compresses
// it stands in a keep-alive list; a pump thread (started by the first
// compression) and each waiter's own wake-ups ask it for a keep-alive (a
// NOOP frame), at least every cycle.
//
// The agent's services build the process's gate, install it behind
// getInstance and stop it at shutdown; a test builds its own and installs it
// for its scope (InstalledInstance). The gate owns the pump: stop ends and
// joins it, and no pump starts again; compressions still take their turns,
// kept alive by their own wake-ups. Destroy the gate only once no caller is
// inside compressInTurn.
//
// A caller is listed only while its own thread is inside compressInTurn, so
// a keep-alive never meets that caller's transfer on the connection. A
// client that closes stops waiting, or stops its running compression, and
// frees the slot.
//
// Locking: spoolermtx guards spoolers and spoolersActive; the pump asks for
// keep-alives under it. mtx guards releases and keepAliveMillis and is the
// waiters' lock; the pump is started and its cycle set under it. Order:
// spoolermtx before mtx before the pump's own lock, spoolermtx and mtx each
// before a client's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/KeepAlivePump.h"
#include "common/Utilities.h"
#include "thumbs/IViewOnlyKeepAlive.h"

namespace tov_shared {

// What a compression's caller offers: keep-alives and its closed flag.
class ICompressionClient : public IViewOnlyKeepAlive {
public:
    virtual bool isClosed() const = 0;
};

class CompressSpooledData {
public:
    static constexpr int64_t KEEP_ALIVE_MILLIS = 10000;

    explicit CompressSpooledData(int64_t keepAliveMillis = KEEP_ALIVE_MILLIS);
    ~CompressSpooledData();  // stops
    CompressSpooledData(const CompressSpooledData&) = delete;
    CompressSpooledData& operator=(const CompressSpooledData&) = delete;

    // The gate the agent's services installed, else the process's default.
    static CompressSpooledData& getInstance();

    // compressInTurn of getInstance.
    static int compress(int destinationFd, const std::vector<std::string>& files,
                        const std::vector<std::string>& names, ICompressionClient* client,
                        const Utilities::EntryOpener& open = Utilities::EntryOpener());
    // The abort test handed to the zip writer: false for null, else the
    // client's closed flag.
    static bool checkAbort(void* client);

    // Blocks until the archive has been written into destinationFd (open for
    // writing; the caller keeps and closes it); open, when given, opens each
    // entry (Utilities::compressFiles). The status of
    // Utilities::compressFiles: 0 written, 1 not created, 3 not closed, 4 a
    // file failed or the client closed. A throwing compression frees the
    // slot and throws compression_exception with its message.
    int compressInTurn(int destinationFd, const std::vector<std::string>& files,
                       const std::vector<std::string>& names, ICompressionClient* client,
                       const Utilities::EntryOpener& open = Utilities::EntryOpener());

    // Ends the pump and joins it; a second call waits for the first.
    void stop();

    // The keep-alive cycle, for tests.
    void setKeepAliveMillis(int64_t millis);
    // Whether a compression has started the pump.
    bool pumpStarted();
    // Listed clients and running compressions, for tests.
    size_t listed();
    int32_t active();

private:
    // Unlists the client and, when it held the slot, frees it and wakes the
    // waiters.
    void finalize(ICompressionClient* client, bool heldSlot);
    // The pump's tick: a keep-alive for every listed client.
    void keepListedAlive();

    std::recursive_mutex spoolermtx;
    std::list<ICompressionClient*> spoolers;
    int32_t spoolersActive = 0;
    std::mutex mtx;
    std::condition_variable cond;      // the slot was freed
    uint64_t releases = 0;             // slots freed so far
    int64_t keepAliveMillis;
    KeepAlivePump pump;  // last: joined before the members it uses go
};

}  // namespace tov_shared
