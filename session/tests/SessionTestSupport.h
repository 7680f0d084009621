// A device that offers nothing but a resource handler, and a command
// handler that keeps its replies, for the session and command tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "device/tests/NullDeviceListener.h"
#include "shared/lightAPI/Response.h"

namespace tov_shared {
namespace session_test {

class ResourceDevice : public testing_support::NullDeviceListener {
public:
    explicit ResourceDevice(IResourceListener* resources) : resources(resources) {}
    DeviceID getDeviceID() override { return DeviceID("DEV-SESSION"); }
    IResourceListener* getFileResourceHandler() override { return resources; }

private:
    IResourceListener* resources;
};

// A handler whose replies are kept instead of sent.
template <typename Handler>
class Captured : public Handler {
public:
    using Handler::Handler;
    void sendError(const Rsp& status, const std::string& message, const ErrorType& type) override {
        errors.push_back(Response(status, 0, message, type));
    }
    void sendResponse(const Response& response) override { replies.push_back(response); }
    // A direct reply's way out.
    void send(const Response& response) override { replies.push_back(response); }
    std::vector<Response> replies;
    std::vector<Response> errors;
};

}  // namespace session_test
}  // namespace tov_shared
