#include <stdexcept>

#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {

LightResourceInfo FileResourceHandler::addDirectory(std::string, std::string, std::string) {
    throw std::logic_error("addDirectory is not available yet");
}

LightResourceInfo FileResourceHandler::renameResource(User*, const std::string&, const std::string&,
                                                      const std::string&) {
    throw std::logic_error("renameResource is not available yet");
}

}  // namespace tov_shared
