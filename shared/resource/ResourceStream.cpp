#include "shared/resource/ResourceStream.h"

namespace tov_shared {

ResourceStream::ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream, uint64_t length)
    : length(length), stream(stream), storage(storage), tempPath(tempPath) {}

ResourceStream::ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream, uint64_t length,
                               const std::string& targetPath)
    : length(length), stream(stream), storage(storage), tempPath(tempPath), targetPath(targetPath) {}

}  // namespace tov_shared
