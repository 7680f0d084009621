// The resource handler's side a pairing uses: the device's security flags
// and the refresh of its network servers after the service's INIT, which
// it counts. Nothing else is served.
#pragma once

#include <atomic>
#include <string>

#include "shared/resource/tests/StreamlessResources.h"

namespace tov_shared {
namespace resource_test {

class PairingResources : public StreamlessResources {
public:
    explicit PairingResources(int32_t security = 1) : security(security) {}
    LightResourceInfo getVirtualInfo(const std::string&, bool, bool) override { return LightResourceInfo(); }
    bool resolvePath(const std::string&, std::string&, std::string&, PathAccess) override { return false; }
    GetChildrenResponse getChildren(const std::string&, LightPagination, bool) override {
        return GetChildrenResponse();
    }
    void refreshServers() override { ++refreshes; }
    bool authorizeResource(const GetResourceAuthorizeParams&) override { return false; }
    void startSearch(const SearchStartParams&) override {}
    SearchUpdateResponse updateSearch(int64_t, bool) override { return SearchUpdateResponse(); }
    int32_t getSecurity() override { return security; }
    std::atomic<int> refreshes{0};

private:
    const int32_t security;
};

}  // namespace resource_test
}  // namespace tov_shared
