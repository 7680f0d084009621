// A base for test doubles of IResourceListener that serve no content: no
// thumbnails, and every stream refused.
#pragma once

#include <memory>
#include <string>

#include "common/Exceptions.h"
#include "shared/resource/IResourceListener.h"

namespace tov_shared {
namespace resource_test {

class StreamlessResources : public IResourceListener {
public:
    std::unique_ptr<std::string> getThumbnail(const std::string&, const GetResourceParams&) override {
        return nullptr;
    }
    ResourceStream prepareStream(const std::string& path, std::unique_ptr<std::string>, int64_t, bool,
                                 const std::string&, const std::string&, int32_t, File&) override {
        throw io_exception("Resource cannot be opened: " + path);
    }
    int64_t streamBlock(const ResourceStream&, char*, int64_t, bool) override { return -1; }
    void endStream(ResourceStream& stream, bool, bool) override { stream = ResourceStream(); }
};

}  // namespace resource_test
}  // namespace tov_shared
