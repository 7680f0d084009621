#include <stdexcept>

#include "shared/resource/FileResourceHandler.h"

namespace tov_shared {

void FileResourceHandler::enumerateMeta(int64_t, IMonitoredRequestTable&, const std::string&, const std::string&,
                                        bool, MetaCounts&) {
    throw std::logic_error("enumerateMeta is not available yet");
}

void FileResourceHandler::deleteMeta(User*, int64_t, IMonitoredRequestTable&, const std::string&,
                                     const std::string&, bool, MetaCounts&, const std::string&) {
    throw std::logic_error("deleteMeta is not available yet");
}

void FileResourceHandler::deleteResources(User*, int64_t, IMonitoredRequestTable&, const std::string&,
                                          const std::string&, bool, const std::string&) {
    throw std::logic_error("deleteResources is not available yet");
}

}  // namespace tov_shared
