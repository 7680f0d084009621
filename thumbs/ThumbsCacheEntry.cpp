/*
 * Fills in a cache entry from values the caller already has, moving the two strings into place,
 * while width, height, times and sizes are stored as given, without checks.
 */
#include "thumbs/ThumbsCacheEntry.h"

#include <utility>

namespace tov_shared {

ThumbsCacheEntry::ThumbsCacheEntry(std::string path, int64_t width, int64_t height, bool bestFit,
                                   std::string name, int64_t created, int64_t lastUsed,
                                   uint64_t sourceSize, int64_t sourceModified)
    : path(std::move(path)),
      width(width),
      height(height),
      bestFit(bestFit),
      name(std::move(name)),
      lastUsed(lastUsed),
      created(created),
      sourceSize(sourceSize),
      sourceModified(sourceModified) {}

}  // namespace tov_shared
