// The sealer ahead of the writes: its stream is the one sealing in line
// gives, block boundaries included; a stop in the middle of a stream joins
// its thread; a failed seal reaches the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/ThreadCount.h"
#include "crypto/ZCrypto.h"
#include "data/BlockFraming.h"
#include "data/BlockSealer.h"

using namespace tov_shared;
using testing_support::threadCount;
using testing_support::threadsBackTo;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kIv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return out;
}

struct Provider {
    Provider() : crypto(ZCrypto::createProvider(false, "OpenSSL")), key(crypto->generateSymmetricKey()) {}
    ~Provider() { crypto->destroySymmetricKey(key); }
    std::unique_ptr<ZCrypto> crypto;
    ZSymmetricKeyHandle key;
};

// Block after block into a separate buffer, each header then written in
// front: the stream as it was sealed in line.
Bytes sealedInLine(Provider& p, const Bytes& content) {
    Bytes wire;
    std::vector<uint8_t> block(kBlockHeaderSize + kBlockMaxPayload);
    for (size_t at = 0; at < content.size(); at += kBlockMaxPayload) {
        const size_t n = std::min<size_t>(kBlockMaxPayload, content.size() - at);
        uint8_t tag[kBlockTagSize];
        const uint64_t length =
            p.crypto->encryptDataInto(p.key, kIv, 12, tag, content.data() + at, n, block.data() + kBlockHeaderSize);
        writeBlockHeader(block.data(), length, tag);
        wire.insert(wire.end(), block.begin(), block.begin() + kBlockHeaderSize + static_cast<int64_t>(length));
    }
    return wire;
}

// The spooler's order: block N+1 read and submitted before block N is
// taken and written.
Bytes sealedAhead(Provider& p, const Bytes& content) {
    Bytes wire;
    BlockSealer sealer([&p](uint8_t* block, uint64_t length, uint8_t* tag) {
        return p.crypto->encryptDataInto(p.key, kIv, 12, tag, block, length, block);
    });
    const auto take = [&] {
        const BlockSealer::Sealed block = sealer.takeSealed();
        wire.insert(wire.end(), block.bytes, block.bytes + block.size);
    };
    for (size_t at = 0; at < content.size(); at += kBlockMaxPayload) {
        const size_t n = std::min<size_t>(kBlockMaxPayload, content.size() - at);
        std::memcpy(sealer.plainSlot(), content.data() + at, n);
        sealer.submit(static_cast<int64_t>(n));
        if (sealer.pending() > 1) take();
    }
    while (sealer.pending() > 0) take();
    return wire;
}

TEST(BlockSealer, StreamsTheBytesOfSealingInLineAroundBlockBoundaries) {
    Provider p;
    for (const size_t size : {size_t{0}, size_t{1}, size_t(kBlockMaxPayload - 1), size_t(kBlockMaxPayload),
                              size_t(kBlockMaxPayload + 1), size_t(5 * kBlockMaxPayload + 17)}) {
        const Bytes content = pattern(size);
        const Bytes expected = sealedInLine(p, content);
        const size_t blocks = (size + kBlockMaxPayload - 1) / kBlockMaxPayload;
        EXPECT_EQ(size + blocks * kBlockHeaderSize, expected.size()) << size;
        EXPECT_TRUE(sealedAhead(p, content) == expected) << size;
    }
}

TEST(BlockSealer, AOneBlockTransferIsSealedInLineWithoutAThread) {
    const size_t before = threadCount();
    std::thread::id sealedOn;
    BlockSealer sealer([&](uint8_t*, uint64_t length, uint8_t*) {
        sealedOn = std::this_thread::get_id();
        return length;
    });
    std::memset(sealer.plainSlot(), 0, 10);
    sealer.submit(10);
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(sealer.takeSealed().size, kBlockHeaderSize + 10);
    EXPECT_EQ(sealedOn, std::this_thread::get_id());
}

TEST(BlockSealer, AStopDuringASealJoinsTheThread) {
    const size_t before = threadCount();
    std::atomic<bool> sealing{false};
    std::atomic<bool> release{false};
    auto sealer = std::make_unique<BlockSealer>([&](uint8_t*, uint64_t length, uint8_t*) {
        sealing = true;
        testing_support::waitUntil([&] { return release.load(); }, std::chrono::seconds(20));
        return length;
    });
    for (int i = 0; i < 2; ++i) {
        std::memset(sealer->plainSlot(), 0, 10);
        sealer->submit(10);
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return sealing.load(); }, std::chrono::seconds(20)));
    EXPECT_GT(threadCount(), before);
    // The seal under way ends while the destructor waits for it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    sealer.reset();
    releaser.join();
    EXPECT_TRUE(threadsBackTo(before));
}

TEST(BlockSealer, AFailedSealReachesTheWriterAfterTheBlocksBeforeIt) {
    // Either thread may seal a block: the second one fails by its content.
    BlockSealer sealer([](uint8_t* block, uint64_t length, uint8_t*) -> uint64_t {
        if (block[0] == 2) throw sgx_exception("Error encrypting data, EVP_EncryptUpdate failed");
        return length;
    });
    for (uint8_t i = 1; i <= 2; ++i) {
        std::memset(sealer.plainSlot(), i, 5);
        sealer.submit(5);
    }
    // Two blocks waiting leave no room for a third.
    EXPECT_THROW(sealer.plainSlot(), std::logic_error);
    EXPECT_EQ(kBlockHeaderSize + 5, sealer.takeSealed().size);
    try {
        sealer.takeSealed();
        ADD_FAILURE() << "no exception";
    } catch (const sgx_exception& e) {
        EXPECT_STREQ("Error encrypting data, EVP_EncryptUpdate failed", e.what());
    }
}

}  // namespace
