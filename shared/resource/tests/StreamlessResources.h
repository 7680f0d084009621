// A base for test doubles of IResourceListener that serve no content and
// change nothing: no thumbnails, every stream and every change refused.
#pragma once

#include <memory>
#include <string>

#include "common/Exceptions.h"
#include "shared/resource/IResourceListener.h"

namespace tov_shared {
namespace resource_test {

// Lets a test double derive from this class and override just the calls it cares about. Changes
// all end in refuse(), which throws file_access_exception, while opening a stream throws
// io_exception, so a test can tell the two refusals apart. Entries are all shown.
class StreamlessResources : public IResourceListener {
public:
    std::unique_ptr<std::string> getThumbnail(const std::string&, const GetResourceParams&) override {
        return nullptr;
    }
    ResourceStream prepareStream(const std::string& path, std::unique_ptr<std::string>, int64_t, bool,
                                 const std::string&, const TransferLocation&, int32_t, File&) override {
        throw io_exception("Resource cannot be opened: " + path);
    }
    // Returns -1 without touching the buffer.
    int64_t streamBlock(const ResourceStream&, char*, int64_t, bool) override { return -1; }
    bool showsEntry(const std::string&, const std::string&) override { return true; }
    // Resets the caller's own object through the reference, whatever the two flags say.
    void endStream(ResourceStream& stream, bool, bool) override { stream = ResourceStream(); }
    LightResourceInfo addDirectory(std::string path, std::string, std::string) override { refuse(path); }
    LightResourceInfo renameResource(User*, const std::string& path, const std::string&,
                                     const std::string&) override {
        refuse(path);
    }
    void deleteResources(User*, int64_t, IMonitoredRequestTable&, const std::string& path, const std::string&,
                         bool, const std::string&) override {
        refuse(path);
    }
    void copyResources(User*, int64_t, IMonitoredRequestTable&, const std::string& path, const std::string&,
                       const std::string&, bool, bool) override {
        refuse(path);
    }

private:
    // [[noreturn]] is what lets addDirectory and renameResource end without a return statement.
    // This must throw on every path, since returning from it would be undefined behaviour.
    [[noreturn]] static void refuse(const std::string& path) {
        throw file_access_exception("Test resources are read-only: " + path);
    }
};

}  // namespace resource_test
}  // namespace tov_shared
