/*
 * Finds the certificate and key for a TLS listener, or makes a self-signed pair when the folder
 * has neither. ensure looks for two fixed file names and returns their paths if both exist,
 * refuses one alone, and otherwise calls generate. That builds an EC key and a certificate in
 * memory, turns both into PEM and stores them through writeFile, so later starts find the same
 * pair.
 */
#include "server/TlsIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/FileTools.h"
#include "common/RandomStrings.h"
#include "common/ZLog.h"

namespace http {
namespace server {

namespace {

const char* const CERTIFICATE_FILE = "eccert.pem";
const char* const KEY_FILE = "eckey.pem";
// 315,360,000 seconds; leap days are not counted, so the end falls a few days short of ten
// calendar years.
const long VALIDITY_SECONDS = 10L * 365 * 24 * 3600;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Writes the PEM text to path through a temporary file of the given mode.
void writeFile(const std::string& path, mode_t mode, const std::string& text) {
    // The temporary lies in the same folder, so the rename stays on one file system and replaces
    // path in one step; readers see the old content or the whole new one.
    const std::string temporary = path + ".tmp";
    // The umask can narrow this mode, and a leftover temporary keeps its old one, hence the fchmod
    // that follows.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("Cannot create " + temporary);
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw std::runtime_error("Cannot write " + temporary);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("Cannot store " + path);
    }
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

void generate(const std::string& certificatePath, const std::string& keyPath) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("Cannot generate the listener's key");
    unsigned char serial[16];
    if (tov_shared::randomBytes(serial, sizeof(serial)) != 1) throw std::runtime_error("No random serial");
    // With the top bit clear the serial fits 16 bytes as a signed ASN.1 integer: a first byte of
    // 0xFF becomes 0x7F and needs no zero byte in front.
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof(serial), nullptr), BN_free);
    std::string host = tov_shared::FileTools::getHostName();
    // A common name may hold at most 64 characters; a longer one would make adding the entry below
    // fail.
    if (host.empty() || host.size() > 64) host = "vessolin.connector";
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version 2 means X.509 v3, as the field counts from zero. The start lies an hour back for
    // clients whose clocks run behind. Signing comes last because the signature covers all fields
    // set before it.
    const bool ok =
        number && X509_set_version(cert.get(), 2) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                   -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) throw std::runtime_error("Cannot build the listener's certificate");
    // Both texts are complete before either file is written, so an encoding failure leaves nothing
    // on disk.
    std::unique_ptr<BIO, BioDeleter> keyText(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioDeleter> certText(BIO_new(BIO_s_mem()));
    if (!keyText || !certText ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certText.get(), cert.get()) != 1)
        throw std::runtime_error("Cannot encode the listener's certificate");
    writeFile(keyPath, 0600, bioText(keyText.get()));
    writeFile(certificatePath, 0644, bioText(certText.get()));
    ZLOG_INFO << "Generated a self-signed certificate for the HTTPS listener: " << certificatePath;
}

}  // namespace

std::string TlsIdentity::defaultFolder() { return tov_shared::FileTools::getConfigDir() + "/cert/"; }

TlsIdentity TlsIdentity::ensure(const std::string& folder) {
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    TlsIdentity identity{base + CERTIFICATE_FILE, base + KEY_FILE};
    const bool haveCertificate = exists(identity.certificate);
    const bool haveKey = exists(identity.key);
    // An existing pair is returned unread; whether the files are usable shows when the listener
    // loads them.
    if (haveCertificate && haveKey) return identity;
    // Generating here would overwrite the file that is present, perhaps an administrator's.
    if (haveCertificate || haveKey)
        throw std::runtime_error("Incomplete certificate pair in " + base + ": both " + CERTIFICATE_FILE + " and " +
                                 KEY_FILE + " are needed");
    // Makes one level only, so the parent must exist; a folder already there is fine.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create the certificate folder " + base);
    generate(identity.certificate, identity.key);
    return identity;
}

}  // namespace server
}  // namespace http
