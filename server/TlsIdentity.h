// The HTTPS listener's certificate and key: the pair an administrator put
// in the agent's certificate folder ("eccert.pem", "eckey.pem"), or else a
// self-signed ECDSA P-256 pair generated there at first start, the key
// written 0600. The folder lies outside the served document root.
#pragma once

#include <string>

namespace http {
namespace server {

struct TlsIdentity {
    std::string certificate;
    std::string key;

    // The configuration folder's "cert" subfolder.
    static std::string defaultFolder();
    // The pair of folder, generated when neither file exists; throws when
    // only one exists or generation fails.
    static TlsIdentity ensure(const std::string& folder);
};

}  // namespace server
}  // namespace http
