#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {

// Describing entries comes with the listing operations; until then every
// description is refused, never invented.
LightResourceInfo FileResourceHandler::getVirtualInfo(const std::string& path, bool, bool) {
    throw general_file_exception("Resource description not available: " + path);
}

}  // namespace tov_shared
