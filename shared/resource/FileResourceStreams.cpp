// Content streams of the resource handler.
#include <stdexcept>

#include "common/Exceptions.h"
#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {

ResourceStream FileResourceHandler::prepareStream(const std::string& path, std::unique_ptr<std::string>,
                                                  int64_t, bool, const std::string&, const std::string&,
                                                  int32_t, File&) {
    throw io_exception("Resource cannot be opened: " + path);
}

int64_t FileResourceHandler::streamBlock(const ResourceStream&, char*, int64_t, bool) { return -1; }

void FileResourceHandler::endStream(ResourceStream& stream, bool, bool) { stream = ResourceStream(); }

}  // namespace tov_shared
