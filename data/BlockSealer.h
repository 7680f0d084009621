// Seals an encrypted download's blocks one ahead of the writes: while the
// transfer's thread writes block N, a thread of the sealer's own seals block
// N+1, so AES-GCM and the TLS record layer run on two cores instead of
// taking turns on one. Each of the two slots holds the block header followed
// by its payload, sealed in place, so a block leaves in one write with the
// bytes it would have had sealed in line (see BlockFraming.h).
//
// The transfer's thread calls every member; the sealer thread only seals a
// slot it has claimed. A block the sealer has not begun when it is taken is
// sealed by the taker, so a machine with no core to spare pays no more than
// sealing in line did. The thread starts once two blocks wait (a one-block
// transfer is sealed in line and starts none) and is joined in the
// destructor, after the seal under way (if any) has ended; blocks not yet
// begun are dropped.
//
// Locking: mtx guards the slots' states, sizes and failures, head (which the
// sealer reads) and stopping; seal never runs under it. A slot being sealed
// belongs to the thread that claimed it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "common/ThreadOwner.h"
#include "data/BlockFraming.h"

namespace tov_shared {

class BlockSealer {
public:
    // Seals length plain bytes at block in place and writes the 16-byte tag;
    // the ciphertext's length (at most length). Runs on the sealer's thread;
    // what it throws reaches the caller of takeSealed.
    using Seal = std::function<uint64_t(uint8_t* block, uint64_t length, uint8_t* tag)>;

    explicit BlockSealer(Seal seal);
    ~BlockSealer();
    BlockSealer(const BlockSealer&) = delete;
    BlockSealer& operator=(const BlockSealer&) = delete;

    // Room for the next block's plain bytes (kBlockMaxPayload); the slot of
    // the block taken last, so that block must have been written. Throws
    // std::logic_error while two blocks wait to be taken.
    uint8_t* plainSlot();
    // Hands the length bytes just put at plainSlot() to the sealer.
    void submit(int64_t length);
    // Blocks submitted and not yet taken.
    int pending() const { return count; }
    struct Sealed {
        const uint8_t* bytes = nullptr;  // header and ciphertext
        int64_t size = 0;
        int64_t plain = 0;  // the plain length submitted
    };
    // The oldest block submitted, sealed; its bytes stay valid until the
    // next plainSlot(). Waits for the sealer; rethrows what the seal threw.
    Sealed takeSealed();

private:
    enum class State { Free, Submitted, Sealing, Sealed, Failed };
    struct Slot {
        std::unique_ptr<uint8_t[]> bytes;
        int64_t length = 0;  // plain bytes submitted
        int64_t size = 0;    // header and ciphertext once sealed
        State state = State::Free;
        std::exception_ptr failure;
    };

    // Seals a slot claimed (Sealing) by the calling thread.
    void sealSlot(Slot& slot);
    void run();

    const Seal seal;
    Slot slots[2];
    // The oldest slot not taken (changed under mtx) and how many are not
    // taken; only the caller changes them.
    int head = 0;
    int count = 0;
    bool started = false;
    std::mutex mtx;
    std::condition_variable changed;
    bool stopping = false;
    // Last member: joined before the slots go.
    ThreadOwner thread;
};

}  // namespace tov_shared
