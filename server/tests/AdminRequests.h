// Requests to the administration request handler as the listeners hand them
// over, from loopback, with Basic credentials of the PAM fixture accounts
// (scripts/make-fixtures.sh), and the commands' hook installed.
#pragma once

#include <string>
#include <vector>

#include "common/Base64.h"
#include "server/IConfigCommand.h"
#include "server/ProcessCommand.h"
#include "server/RequestHandler.h"

namespace admin_test {

const char* const ADMIN = "vtest_admin:Admin-Pass-3";
const char* const ALICE = "vtest_alice:Alice-Pass-1";

inline std::string basic(const std::string& credentials) {
    std::string encoded;
    tov_shared::base64Encode(credentials.data(), credentials.size(), encoded, true);
    return "Basic " + encoded;
}

struct Answer {
    int status;
    std::string body;
};

// A GET of uri from peer (loopback by default), with "name:password"
// credentials when given, through a handler without documents; the
// failed-login pauses the listener would take count in failedLogins.
inline int failedLogins = 0;
inline Answer run(const std::string& uri, const std::string& credentials = "",
                  const std::string& peer = "127.0.0.1") {
    using namespace http::server;
    request_command::setProcessCommand(&process_command::processCommand);
    request_handler handler("/nonexistent");
    handler.set_own_host_names([] { return std::vector<std::string>(); });
    request req;
    req.method = "GET";
    req.uri = uri;
    req.peer_address = peer;
    req.peer_loopback = peer.rfind("127.", 0) == 0;
    if (!credentials.empty()) req.headers.push_back({"Authorization", basic(credentials)});
    reply rep;
    handler.handle_request(req, rep);
    failedLogins += static_cast<int>(req.refused_logins);
    return {rep.status, rep.content};
}

}  // namespace admin_test
