// One request of the administration server, filled by request_parser; the
// connection adds where it came from.
#pragma once

#include <string>
#include <vector>

#include "server/Header.h"

namespace http {
namespace server {

struct request {
    std::string method;
    std::string uri;  // as received: still percent-encoded, query included
    int http_version_major = 0;
    int http_version_minor = 0;
    std::vector<header> headers;  // arrival order, names as received

    // Set by the connection before the request is handled.
    std::string peer_address;  // dotted IPv4, or the IPv6 text
    bool peer_loopback = false;
    std::string local_address;  // the address the peer connected to
    unsigned short local_port = 0;
    bool tls = false;

    // Passwords refused while this request was handled: the connection holds
    // its reply back for the failed-login pause. Counted by the handler.
    mutable unsigned refused_logins = 0;
};

}  // namespace server
}  // namespace http
