/*
 * Fetches either an update manifest, returned as trimmed text, or an update archive, written to a
 * file and answered with "OK"; an empty string means failure in both cases. The entry point
 * settles the URL, connects one HTTPSocket and hands it to the fetch function for the kind of
 * request. An archive's bytes pass from the socket's callback through a buffer to a file that is
 * deleted again unless the whole transfer and the final close succeed. A cause of failure is
 * recorded once, at the place that knows most about it, while exceptions travel up to the handlers
 * at the end.
 */
#include "Download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include "common/File.h"
#include "common/HTTPSocket.h"
#include "common/NameResolver.h"
#include "common/ProxySettings.h"
#include "common/StringTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const kUpdateInfo = "updateInfo";
// Bound on the lookup that tells a name that does not resolve from a host that does not answer.
const auto kDiagnosisLookup = std::chrono::seconds(10);

// The first cause wins: a precise one from connectFailure is not overwritten by the general one
// told when the same exception reaches the outer handler in download.
void tell(std::string* failure, const std::string& cause) {
    if (failure && failure->empty()) *failure = cause;
}

// Why a connect to target failed, as far as the updater can tell: the
// certificate, a name (the proxy's when one is used) that does not resolve,
// or a host that did not answer.
std::string connectFailure(const URL& target, const HTTPSocket& client) {
    // Asked first, because a failed certificate makes the lookup below pointless.
    if (client.isCertificateFailed()) return "the update server's certificate was not accepted";
    ProxySettings proxy = HTTPSocket::getProxySettings();
    proxy.autoDetect(target);
    const bool viaProxy = proxy.isEnabled();
    const std::string host = viaProxy ? proxy.getHost() : target.getHost();
    const int32_t port = viaProxy ? proxy.getPort() : target.getPort();
    const std::string what = viaProxy ? "the proxy" : "the update server";
    const std::string name = viaProxy ? "the proxy's name " : "the name ";
    // Checked before the cast to 16 bits below, which would turn 70000 into 4464.
    if (port <= 0 || port > 65535) return what + "'s port " + std::to_string(port) + " is not a port";
    const auto lookup = NameResolver::start(host, static_cast<uint16_t>(port));
    // The wait can add up to ten seconds to a connect that has already failed.
    switch (lookup->wait(std::chrono::steady_clock::now() + kDiagnosisLookup)) {
        case NameResolver::Outcome::Failed: return name + host + " could not be resolved";
        case NameResolver::Outcome::TimedOut:
        case NameResolver::Outcome::Cancelled: return name + host + " could not be resolved in time";
        case NameResolver::Outcome::Resolved: break;
    }
    return "no connection to " + what + " at " + host + ":" + std::to_string(port);
}

std::string trimmed(const std::string& text) {
    std::size_t first = 0;
    // last is one past the end. For " a\n" the loops stop at first 1 and last 2, leaving "a"; for
    // blank text they meet and the result is empty.
    std::size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

// The archive file being written; removed unless kept.
class PartialArchive {
public:
    explicit PartialArchive(const std::string& path) : path_(path) {
        // Never through a link planted at the archive's path.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        buffer_.reserve(kBufferSize);
    }
    // Also runs when an exception leaves fetchArchive, so a broken transfer leaves no file.
    // closeFile returns early on -2, so that mark is still there for the test that follows.
    ~PartialArchive() {
        closeFile();
        if (!kept_ && fd_ != -2) ::unlink(path_.c_str());
    }
    // A copy would close the same descriptor and unlink the same path a second time.
    PartialArchive(const PartialArchive&) = delete;
    PartialArchive& operator=(const PartialArchive&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Counts what write accepted, not what is still buffered, so it can lag behind the bytes
    // passed to append.
    uint64_t written() const { return written_; }

    // Buffered, so that the file is written in whole pages: small writes at
    // unaligned offsets cost the kernel a page zeroing each.
    bool append(const uint8_t* data, std::size_t size) {
        while (size > 0) {
            // With 60000 bytes held and 10000 arriving, 5536 fill the buffer, it is flushed, and
            // the other 4464 start the next one.
            const std::size_t take = std::min(size, kBufferSize - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() == kBufferSize && !flush()) return false;
        }
        return true;
    }
    // Writes what is buffered, closes the file and keeps it; false when a
    // write or the close failed.
    bool keep() {
        // The close counts as part of the writing, since it can report a late write error. kept_
        // is set only after both steps, so a failure in either leaves the file to the destructor's
        // unlink.
        if (!flush() || !closeFile()) return false;
        kept_ = true;
        return true;
    }
    // A file that could not be created is not touched.
    void forget() { fd_ = -2; }

private:
    static constexpr std::size_t kBufferSize = 1 << 16;

    // The buffer is cleared only after a full write. A call after a failed one would start at the
    // front again and could repeat bytes, so the file has to be given up once this returns false.
    bool flush() {
        const uint8_t* data = buffer_.data();
        std::size_t size = buffer_.size();
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as failure too; otherwise the loop could spin without progress.
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<uint64_t>(n);
        }
        buffer_.clear();
        return true;
    }

    bool closeFile() {
        if (fd_ < 0) return true;
        const int result = ::close(fd_);
        // Reset even when close failed, so that the destructor does not close a number that may by
        // then belong to another file.
        fd_ = -1;
        return result == 0;
    }

    std::string path_;
    // At or above 0 the file is open; -1 means closed or not opened; -2, set by forget, also keeps
    // the destructor from unlinking the path.
    int fd_ = -1;
    uint64_t written_ = 0;
    std::vector<uint8_t> buffer_;
    bool kept_ = false;
};

// The archive's URL as it is fetched: https as it stands, http made https.
bool archiveURL(const URL& given, URL& fetched) {
    const std::string protocol = boost::algorithm::to_lower_copy(given.getProtocol());
    if (protocol == "https") {
        fetched = given;
        return true;
    }
    if (protocol != "http") return false;
    fetched = URL("https" + given.getText().substr(given.getProtocol().size()));
    ZLOG_INFO << "Forced HTTP to HTTPs for update archive URL: " << fetched.getText();
    return true;
}

std::string fetchManifest(HTTPSocket& client, const std::string& updateInfo, const DownloadLimits& limits,
                          std::string* failure) {
    std::string body;
    const int64_t count = client.getStream(
        {{kUpdateInfo, updateInfo}},
        [&body](const uint8_t* data, std::size_t size) {
            body.append(reinterpret_cast<const char*>(data), size);
            return true;
        },
        limits.manifestBytes, limits.idleMillis);
    if (count <= 0 || body.empty()) {
        ZLOG_WARNING << "Update server get request failed";
        tell(failure, "the update server's answer held no manifest");
        return std::string();
    }
    std::string text = trimmed(body);
    if (boost::algorithm::istarts_with(text, "http:")) {
        text = StringTools::replaceAll(text, "http:", "https:");
        ZLOG_INFO << "Forced HTTP to HTTPs for update resource URL: " << text;
    } else {
        ZLOG_INFO << "Update manifest returned: " << text;
    }
    return text;
}

std::string fetchArchive(HTTPSocket& client, const URL& url, const std::string& filePath,
                         const DownloadLimits& limits) {
    ZLOG_INFO << "Downloading update archive " << url << "...";
    ZLOG_INFO << "Creating archive " << filePath;
    PartialArchive file(filePath);
    if (!file.isOpen()) {
        // The open may have failed because of something already at that path, such as a link,
        // which the destructor must not delete.
        file.forget();
        ZLOG_ERROR << "Error creating update file: " << filePath;
        return std::string();
    }
    uint64_t received = 0;
    bool writeFailed = false;
    int64_t count = -1;
    try {
        count = client.getStream(
            {},
            [&](const uint8_t* data, std::size_t size) {
                // Counted before the append, so that after a write error the log shows the bytes
                // received beside those that reached the file.
                received += size;
                if (file.append(data, size)) return true;
                // Tells a local write error from a network one, as returning false only stops the
                // stream.
                writeFailed = true;
                return false;
            },
            limits.archiveBytes, limits.idleMillis);
    } catch (...) {
        // After a failed write the exception is swallowed, so that the write error gets logged
        // below. Any other goes on to download, and unwinding removes the partial file.
        if (!writeFailed) throw;
    }
    if (writeFailed) {
        ZLOG_ERROR << file.written() << " " << received;
        ZLOG_ERROR << "Error creating update file: " << filePath;
        return std::string();
    }
    if (count < 0) {
        ZLOG_WARNING << "Downloaded data set to NULL...aborting";
        return std::string();
    }
    ZLOG_INFO << "Download complete. Read " << count << " bytes";
    // The tail of the data may still be in the buffer, so success cannot be reported before this
    // returns true.
    if (!file.keep()) {
        ZLOG_ERROR << file.written() << " " << received;
        ZLOG_ERROR << "Error creating update file: " << filePath;
        return std::string();
    }
    ZLOG_INFO << "Archive created: " << filePath;
    return "OK";
}

}  // namespace

std::string download(const URL& url, const std::string& filePath, const std::string& updateInfo,
                     bool archive, const DownloadLimits& limits, std::string* failure) {
    URL target(url);
    // Settled before a socket exists, so a refused protocol causes no network traffic. A
    // manifest's URL is used as given.
    if (archive && !archiveURL(url, target)) {
        ZLOG_WARNING << "Refused update archive URL of protocol " << url.getProtocol() << ": " << url;
        return std::string();
    }
    try {
        // No owner: the updater's own identity throughout.
        HTTPSocket client(target, nullptr);
        client.setKeepAlive(false);
        bool connected = false;
        try {
            connected = client.connect();
        } catch (...) {
            // Has to happen here, while the client still exists to be asked about its certificate.
            // It is skipped when the caller wants no cause, which saves the lookup.
            if (failure) tell(failure, connectFailure(target, client));
            throw;
        }
        if (!connected) {
            ZLOG_WARNING << "Unable to connect to update server";
            if (failure) tell(failure, connectFailure(target, client));
            return std::string();
        }
        return archive ? fetchArchive(client, target, filePath, limits)
                       : fetchManifest(client, updateInfo, limits, failure);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error checking for update archive: " << e.what();
        // Has no effect when a connect failure was already told before the rethrow.
        tell(failure, std::string("the request to the update server failed: ") + e.what());
    } catch (...) {
        ZLOG_WARNING << "Unknown error checking for update archive";
        tell(failure, "the request to the update server failed");
    }
    return std::string();
}

}  // namespace tov_shared
