/*
 * Builds the records that describe one opened transfer; the constructors only store what they are
 * given and open nothing.
 */
#include "shared/resource/ResourceStream.h"

namespace tov_shared {

ResourceStream::ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream, uint64_t length)
    : length(length), stream(stream), storage(storage), tempPath(tempPath) {}

// The folder pointer stays null here, which marks a replace that goes by path.
ResourceStream::ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream, uint64_t length,
                               const std::string& targetPath)
    : length(length), stream(stream), storage(storage), tempPath(tempPath), targetPath(targetPath) {}

// Takes no length, so it stays 0; the descriptor is shared, which keeps it alive as long as a copy
// of the record.
ResourceStream::ResourceStream(int32_t storage, const std::string& tempPath, std::ios* stream,
                               std::shared_ptr<const Descriptor> folder, const std::string& targetPath)
    : stream(stream), storage(storage), tempPath(tempPath), targetPath(targetPath), folder(std::move(folder)) {}

}  // namespace tov_shared
