// The size and encryption rules of data transfers, shared by the resource
// layer, the commands that announce transfers and the data channel's
// DataSpooler, which derives from this class.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class TransferRules {
public:
    // Security flag bits.
    static constexpr int32_t kEncrypt = 0x01;
    static constexpr int32_t kPlainVideo = 0x08;
    static constexpr int32_t kPlainImage = 0x10;
    static constexpr int32_t kPlainAudio = 0x20;

    // Plain bytes per encrypted block and the framing each block adds.
    static constexpr int64_t kBlockPlainSize = 131072;
    static constexpr int64_t kBlockOverhead = 24;

    // Without type rules, bit 0x01. With them, bit 0x01 unless the path's MIME
    // type is an image (0x10), video (0x08) or audio (0x20) type whose bit
    // asks for it to travel plain.
    static bool needsEncryption(bool applyTypeRules, int32_t security, const std::string& path);
    // -1 for a negative size and for one whose sealed size passes 64 bits;
    // else n plus 24 per started block of 131072.
    static int64_t encryptedSize(int64_t plainSize);
    // -1 for a negative size; else n less 24 per started block of 131096.
    static int64_t plainSize(int64_t encryptedSize);
};

}  // namespace tov_shared
