#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include "User.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

const char* const kCertPath = "/etc/ssl/certs";
const char* const kCertBundle = "/etc/ssl/certs/ca-certificates.crt";

// Every file and folder the store is read from: the TLS library's default
// file and folders (or what SSL_CERT_FILE and SSL_CERT_DIR name instead),
// then the two fixed locations.
std::vector<std::string> trustLocations() {
    std::vector<std::string> locations;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    locations.push_back(file ? file : X509_get_default_cert_file());
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::istringstream folders(dirs ? dirs : X509_get_default_cert_dir());
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty()) locations.push_back(folder);
    locations.push_back(kCertPath);
    locations.push_back(kCertBundle);
    return locations;
}

// What the locations hold now, as far as their status tells (links
// followed): a file replaced, rewritten or removed, or an entry added to or
// removed from a folder, gives another key.
std::string sourceKey() {
    std::string key;
    for (const std::string& location : trustLocations()) {
        key += location;
        struct stat st;
        if (::stat(location.c_str(), &st) == 0) {
            key += '\t' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                   std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                   std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
                   std::to_string(st.st_ctim.tv_nsec);
        }
        key += '\n';
    }
    return key;
}

// The earliest queued TLS error as the TLS layer's error codes print:
// category name, ":", number.
std::string lastError() {
    const boost::system::error_code code(static_cast<int>(ERR_get_error()),
                                         boost::asio::error::get_ssl_category());
    std::ostringstream text;
    text << code.category().name() << ':' << code.value();
    return text.str();
}

X509_STORE* loadStore(const std::string& host, int32_t port) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    ZLOG_TRACE << "Connecting (setting default search paths): host=" << host << ", port=" << port;
    ERR_clear_error();
    if (X509_STORE_set_default_paths(store) != 1)
        ZLOG_ERROR << "Error code setting default SSL verify paths: " << lastError();
    ZLOG_TRACE << "Connecting (adding cert path): path=" << kCertPath;
    ERR_clear_error();
    if (X509_STORE_load_path(store, kCertPath) != 1)
        ZLOG_WARNING << "Error adding SSL verify path " << kCertPath << " : " << lastError();
    ZLOG_TRACE << "Connecting (adding cert file): file=" << kCertBundle;
    ERR_clear_error();
    if (X509_STORE_load_file(store, kCertBundle) != 1)
        ZLOG_WARNING << "Error adding certificate bundle " << kCertBundle << " : " << lastError();
    ERR_clear_error();
    return store;
}

std::mutex storeLock;
X509_STORE* current = nullptr;
std::string currentKey;

}  // namespace

void TrustStore::install(SSL* ssl, const std::string& host, int32_t port) {
    // The process's identity for the stat and every file read, given back to
    // the thread on the way out.
    ScopedIdentity keep;
    User::revertThreadIdentity();
    const std::string key = sourceKey();
    std::lock_guard<std::mutex> guard(storeLock);
    if (!current || key != currentKey) {
        X509_STORE* loaded = loadStore(host, port);
        if (!loaded) return;
        // Sessions made earlier keep their own reference to the old store.
        if (current) X509_STORE_free(current);
        current = loaded;
        currentKey = key;
    }
    SSL_set1_verify_cert_store(ssl, current);
}

}  // namespace tov_shared
