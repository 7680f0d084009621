/*
 * Decides whether a path's data is encrypted and converts between plain and sealed sizes.
 */
#include "shared/lightAPI/TransferRules.h"

#include "common/MimeTypeMap.h"

namespace tov_shared {

bool TransferRules::needsEncryption(bool applyTypeRules, int32_t security, const std::string& path) {
    if (!(security & kEncrypt)) return false;
    if (!applyTypeRules) return true;
    const std::string type = MimeTypeMap::lookup(path);
    // With type rules, security 0x11 leaves an image plain but still encrypts a video.
    if ((security & kPlainImage) && MimeTypeMap::isImage(type)) return false;
    if ((security & kPlainVideo) && MimeTypeMap::isVideo(type)) return false;
    if ((security & kPlainAudio) && MimeTypeMap::isAudio(type)) return false;
    return true;
}

int64_t TransferRules::encryptedSize(int64_t n) {
    if (n < 0) return -1;
    // Rounds up without adding to n first, which could overflow. 131073 bytes start 2 blocks and
    // seal to 131121.
    const int64_t blocks = n / kBlockPlainSize + (n % kBlockPlainSize ? 1 : 0);
    int64_t sealed = 0;
    if (__builtin_add_overflow(n, kBlockOverhead * blocks, &sealed)) return -1;
    return sealed;
}

int64_t TransferRules::plainSize(int64_t n) {
    if (n < 0) return -1;
    const int64_t block = kBlockPlainSize + kBlockOverhead;
    // The same rounding over sealed blocks: 131121 spans 2, giving back 131073.
    const int64_t blocks = n / block + (n % block ? 1 : 0);
    return n - kBlockOverhead * blocks;
}

}  // namespace tov_shared
