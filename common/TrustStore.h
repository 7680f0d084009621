// The certificates HTTPS connections trust, loaded once and shared by
// every connection: the TLS library's default locations (which
// honour SSL_CERT_FILE and SSL_CERT_DIR), "/etc/ssl/certs" and
// "/etc/ssl/certs/ca-certificates.crt". The files are read with the
// process's own identity whatever identity the calling thread carries, so an
// account's rights never decide what the process trusts.
//
// The store is read again when one of these locations changed: another
// file or folder named, a file replaced or rewritten, an entry added to or
// removed from a folder (as their status shows, links followed). Connects
// in between share the store, so a connect costs a few stat calls, not a
// read of every CA certificate of the system.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace tov_shared {

class TrustStore {
public:
    // Makes the session ssl verify its peer against the shared store (the
    // session takes its own reference; its context is left as it is, so one
    // context serves every connection). host and port name the connect for
    // the log when the store is read. Safe from any thread.
    static void install(SSL* ssl, const std::string& host, int32_t port);
};

}  // namespace tov_shared
