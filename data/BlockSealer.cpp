/*
 * Runs a ring of two slots in which blocks are filled, sealed in place and taken in the order
 * submitted. The caller goes through plainSlot, submit and takeSealed; whichever thread moves a
 * slot from Submitted to Sealing under mtx is the one that seals it. A single condition variable
 * announces submissions, finished seals and the stop.
 */
#include "data/BlockSealer.h"

#include <new>
#include <stdexcept>

#include "common/Exceptions.h"

namespace tov_shared {

BlockSealer::BlockSealer(Seal seal) : seal(std::move(seal)) {}

BlockSealer::~BlockSealer() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Set under mtx so that the sealer thread cannot miss it between testing its condition and
        // going to sleep.
        stopping = true;
    }
    changed.notify_all();
    thread.joinAll();
}

uint8_t* BlockSealer::plainSlot() {
    if (count >= 2) throw std::logic_error("Both sealing slots wait to be written");
    // The first slot after those waiting: with head 1 and one block waiting, (1 + 1) % 2 gives
    // slot 0, the one taken last.
    Slot& slot = slots[(head + count) % 2];
    if (!slot.bytes) {
        slot.bytes.reset(new (std::nothrow) uint8_t[kBlockHeaderSize + kBlockMaxPayload]);
        if (!slot.bytes) throw spool_exception("Out of memory for data buffer");
    }
    // The header's room stays free in front, so sealSlot can fill it in later without moving the
    // payload.
    return slot.bytes.get() + kBlockHeaderSize;
}

void BlockSealer::submit(int64_t length) {
    if (length < 0 || length > kBlockMaxPayload) throw spool_exception("Block larger than the data buffer");
    Slot& slot = slots[(head + count) % 2];
    if (count >= 2 || !slot.bytes) throw std::logic_error("Block submitted without a sealing slot");
    {
        std::lock_guard<std::mutex> lock(mtx);
        slot.length = length;
        slot.state = State::Submitted;
    }
    // Needs no lock: the sealer thread finds its work by the slots' states and does not read
    // count.
    ++count;
    changed.notify_all();
    // Started once a second block waits: a transfer of one block (or none)
    // is sealed in line by takeSealed and starts no thread.
    if (!started && count > 1) {
        started = true;
        if (!thread.start([this] { run(); })) throw std::logic_error("Sealer thread refused after its stop");
    }
}

BlockSealer::Sealed BlockSealer::takeSealed() {
    if (count == 0) throw std::logic_error("No block submitted to take");
    Slot& slot = slots[head];
    std::unique_lock<std::mutex> lock(mtx);
    if (slot.state == State::Submitted) {
        // Not begun: sealed here rather than waiting for the sealer's thread
        // to be scheduled, so a busy machine costs no more than sealing in
        // line.
        slot.state = State::Sealing;
        // sealSlot locks mtx itself, so holding it here would deadlock. The Sealing state keeps
        // the sealer thread off the slot meanwhile.
        lock.unlock();
        sealSlot(slot);
        lock.lock();
    }
    changed.wait(lock, [&] { return slot.state == State::Sealed || slot.state == State::Failed; });
    // A failed slot stays at the head and stays counted, so another call throws the same failure
    // again.
    if (slot.state == State::Failed) std::rethrow_exception(slot.failure);
    slot.state = State::Free;
    head = (head + 1) % 2;
    --count;
    return Sealed{slot.bytes.get(), slot.size, slot.length};
}

void BlockSealer::sealSlot(Slot& slot) {
    uint8_t* const block = slot.bytes.get();
    uint8_t tag[kBlockTagSize] = {};
    State state = State::Sealed;
    std::exception_ptr failure;
    int64_t size = 0;
    try {
        const uint64_t sealedLength = seal(block + kBlockHeaderSize, static_cast<uint64_t>(slot.length), tag);
        if (sealedLength > static_cast<uint64_t>(slot.length))
            throw spool_exception("Sealed block longer than its plain text");
        writeBlockHeader(block, sealedLength, tag);
        // The size covers header and ciphertext: 1000 sealed bytes make a block of 1024.
        size = kBlockHeaderSize + static_cast<int64_t>(sealedLength);
    } catch (...) {
        // Kept for takeSealed to rethrow; an exception leaving the sealer's thread function would
        // end the process.
        failure = std::current_exception();
        state = State::Failed;
    }
    {
        std::lock_guard<std::mutex> lock(mtx);
        slot.size = size;
        slot.failure = failure;
        slot.state = state;
    }
    changed.notify_all();
}

void BlockSealer::run() {
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(mtx);
            // The older of the blocks not begun: the caller takes them in
            // the order they came.
            changed.wait(lock, [&] {
                if (stopping) return true;
                for (int i = 0; i < 2 && !slot; ++i) {
                    Slot& candidate = slots[(head + i) % 2];
                    if (candidate.state == State::Submitted) slot = &candidate;
                }
                return slot != nullptr;
            });
            if (stopping) return;
            // Claimed before the lock is released, so a takeSealed arriving now waits for this
            // seal instead of sealing the slot a second time.
            slot->state = State::Sealing;
        }
        sealSlot(*slot);
    }
}

}  // namespace tov_shared
