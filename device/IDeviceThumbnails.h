// How the resource handler asks its device for the thumbnail of an image
// file; the device decides which generators it has and keeps the cache.
#pragma once

#include <memory>
#include <string>

#include "shared/lightAPI/RequestParams.h"

namespace tov_shared {

class IDeviceThumbnails {
public:
    virtual ~IDeviceThumbnails() = default;
    // The JPEG thumbnail of the local file at path, or its base64 text when
    // the request is immediate; null when none can be made. Runs with the
    // process's own identity and returns under the account's.
    virtual std::unique_ptr<std::string> getThumbnail(const std::string& path,
                                                      const GetResourceParams& params) = 0;
};

}  // namespace tov_shared
