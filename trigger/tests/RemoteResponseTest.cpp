// The remote-response sender against the service double, in a forked child
// inside a network namespace of its own: the GET on the wire, the POST form,
// one attempt only on an error status, nothing sent for an empty URL, and
// the status flag of the notification channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/tests/ForkedTest.h"
#include "trigger/RemoteResponse.h"
#include "config/StatusCodeCmd.h"
#include "tests/peer/NamespaceTest.h"
#include "tests/peer/ServiceDouble.h"

using namespace tov_shared;
using service_double::Certificate;
using service_double::ServiceDouble;
using service_double::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

void withDouble(const std::string& routes, const std::function<void(ServiceDouble&)>& body) {
    service_double::inNamespace([&] {
        TempDir dir;
        Certificate certificate(dir);
        ::setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
        ServiceDouble peer(dir, certificate, routes);
        body(peer);
    });
}

}  // namespace

TEST(RemoteResponseTest, GetCarriesTheParametersAfterTheURLsOwnInByteOrder) {
    withDouble(R"({"/r": {"replies": [{"status": 200, "body": "ok"}]}})", [](ServiceDouble& peer) {
        sendRemoteResponse(static_cast<User*>(nullptr), peer.url("/r?a=1"),
                                           {{"b", "x y"}, {"a", "2"}, {"RID", "&=\xC3\xA9"}}, true);
        ASSERT_TRUE(peer.waitForRequestsTo("/r", 1, seconds(20)));
        const auto got = peer.requestsTo("/r");
        EXPECT_EQ("GET", got[0].method);
        // The URL's own value wins; values are percent-encoded, names are not.
        EXPECT_EQ("RID=%26%3D%C3%A9&a=1&b=x%20y", got[0].query);
    });
}

TEST(RemoteResponseTest, FormPostAndAnErrorStatusAreSentOnce) {
    withDouble(R"({"/p": {"replies": [{"status": 500, "body": "no"}]}})", [](ServiceDouble& peer) {
        auto owned = std::shared_ptr<User>();
        sendRemoteResponse(owned, peer.url("/p"), {{"status", "{ \"result\":true }"}}, false);
        ASSERT_TRUE(peer.waitForRequestsTo("/p", 1, seconds(20)));
        std::this_thread::sleep_for(milliseconds(500));
        const auto got = peer.requestsTo("/p");
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("POST", got[0].method);
        EXPECT_NE(std::string::npos, got[0].entry.find("status=")) << got[0].entry;
    });
}

TEST(RemoteResponseTest, EmptyURLSendsNothing) {
    withDouble(R"({"/r": {"replies": [{"status": 200}]}})", [](ServiceDouble& peer) {
        sendRemoteResponse(static_cast<User*>(nullptr), "", {{"DID", "d"}}, true);
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_TRUE(peer.requests().empty());
    });
}

TEST(StatusCodeCmdTest, ConnectedFlagFollowsItsSetter) {
    testing_support::runForked([] {
        EXPECT_FALSE(StatusCodeCmd::isConnected());
        StatusCodeCmd::setConnected(true);
        EXPECT_TRUE(StatusCodeCmd::isConnected());
        StatusCodeCmd::setConnected(false);
        EXPECT_FALSE(StatusCodeCmd::isConnected());
    });
}
