#include "data/BlockSealer.h"

#include <new>
#include <stdexcept>

#include "common/Exceptions.h"

namespace tov_shared {

BlockSealer::BlockSealer(Seal seal) : seal(std::move(seal)) {}

BlockSealer::~BlockSealer() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        stopping = true;
    }
    changed.notify_all();
    thread.joinAll();
}

uint8_t* BlockSealer::plainSlot() {
    if (count >= 2) throw std::logic_error("Both sealing slots wait to be written");
    Slot& slot = slots[(head + count) % 2];
    if (!slot.bytes) {
        slot.bytes.reset(new (std::nothrow) uint8_t[kBlockHeaderSize + kBlockMaxPayload]);
        if (!slot.bytes) throw spool_exception("Out of memory for data buffer");
    }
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
    ++count;
    changed.notify_all();
    // Started with the first block, so a transfer that sends none starts
    // no thread.
    if (!started) {
        started = true;
        if (!thread.start([this] { run(); })) throw std::logic_error("Sealer thread refused after its stop");
    }
}

BlockSealer::Sealed BlockSealer::takeSealed() {
    if (count == 0) throw std::logic_error("No block submitted to take");
    Slot& slot = slots[head];
    std::unique_lock<std::mutex> lock(mtx);
    changed.wait(lock, [&] { return slot.state != State::Submitted || failure; });
    if (slot.state != State::Sealed) std::rethrow_exception(failure);
    slot.state = State::Free;
    head = (head + 1) % 2;
    --count;
    return Sealed{slot.bytes.get(), slot.size, slot.length};
}

void BlockSealer::run() {
    // Blocks are submitted to the two slots in turn.
    for (int next = 0;; next = (next + 1) % 2) {
        Slot& slot = slots[next];
        int64_t length = 0;
        {
            std::unique_lock<std::mutex> lock(mtx);
            changed.wait(lock, [&] { return stopping || slot.state == State::Submitted; });
            if (stopping) return;
            length = slot.length;
        }
        uint8_t* const block = slot.bytes.get();
        uint8_t tag[kBlockTagSize] = {};
        bool failed = false;
        try {
            const uint64_t sealedLength = seal(block + kBlockHeaderSize, static_cast<uint64_t>(length), tag);
            if (sealedLength > static_cast<uint64_t>(length))
                throw spool_exception("Sealed block longer than its plain text");
            writeBlockHeader(block, sealedLength, tag);
            std::lock_guard<std::mutex> lock(mtx);
            slot.size = kBlockHeaderSize + static_cast<int64_t>(sealedLength);
            slot.state = State::Sealed;
        } catch (...) {
            std::lock_guard<std::mutex> lock(mtx);
            failure = std::current_exception();
            slot.state = State::Failed;
            failed = true;
        }
        changed.notify_all();
        if (failed) return;
    }
}

}  // namespace tov_shared
