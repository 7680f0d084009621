#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "User.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

const char* const kCertPath = "/etc/ssl/certs";
const char* const kCertBundle = "/etc/ssl/certs/ca-certificates.crt";

// What the loaded store was read from.
std::string sourceKey() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    struct stat st;
    if (file && ::stat(file, &st) == 0) {
        key += '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
               std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
               std::to_string(st.st_mtim.tv_nsec);
    }
    return key;
}

X509_STORE* loadStore(const std::string& host, int32_t port) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    ZLOG_TRACE << "Connecting (setting default search paths): host=" << host << ", port=" << port;
    if (X509_STORE_set_default_paths(store) != 1)
        ZLOG_ERROR << "Error code setting default SSL verify paths: " << ERR_get_error();
    ZLOG_TRACE << "Connecting (adding cert path): path=" << kCertPath;
    if (X509_STORE_load_path(store, kCertPath) != 1)
        ZLOG_WARNING << "Error adding SSL verify path " << kCertPath << " : " << ERR_get_error();
    ZLOG_TRACE << "Connecting (adding cert file): file=" << kCertBundle;
    if (X509_STORE_load_file(store, kCertBundle) != 1)
        ZLOG_WARNING << "Error adding certificate bundle " << kCertBundle << " : "
                     << ERR_get_error();
    ERR_clear_error();
    return store;
}

std::mutex storeLock;
X509_STORE* current = nullptr;
std::string currentKey;

}  // namespace

void TrustStore::install(SSL_CTX* ctx, const std::string& host, int32_t port) {
    // The process's identity for the stat and every file read, given back to
    // the thread on the way out.
    ScopedIdentity keep;
    User::revertThreadIdentity();
    std::lock_guard<std::mutex> guard(storeLock);
    const std::string key = sourceKey();
    if (!current || key != currentKey) {
        X509_STORE* loaded = loadStore(host, port);
        if (!loaded) return;
        if (current) X509_STORE_free(current);
        current = loaded;
        currentKey = key;
    }
    SSL_CTX_set1_cert_store(ctx, current);
}

}  // namespace tov_shared
