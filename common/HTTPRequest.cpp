// Write side of HTTPSocket: raw writes, compressed frame writes, the request
// texts and the request operations built on them.
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "CompressedFrame.h"
#include "Exceptions.h"
#include "File.h"
#include "FileTools.h"
#include "HTTPSocket.h"
#include "MimeTypeMap.h"
#include "Utilities.h"
#include "ZLog.h"

namespace tov_shared {

namespace {
// Stands in for each parameter value in logged request lines; since its length is fixed, the log
// does not reveal how long the real value is either.
const char* const kMaskedValue = "xxxxxx";

// The connection's descriptor as a BIO, for the records of one write:
// OpenSSL sends each record from its own buffer instead of passing it
// through the stream's memory pair and output buffer. Sends as the stream
// does: MSG_NOSIGNAL (a peer gone answers EPIPE), and a wait for room only
// when the socket is full, which a forced close's shutdown(2) ends.
struct DirectTarget {
    // Borrowed from the stream, which goes on owning and closing it; the BIO built on this struct
    // must never close it.
    int fd;
    // The errno of a failed send or poll, 0 while there is none. writeDirect reads it to tell a
    // socket failure from a TLS one.
    int error;
};

// Blocks until the socket takes at least one byte or fails, so OpenSSL is never told to retry
// later. A short count is fine: OpenSSL comes back with the rest of the record.
int directWrite(BIO* bio, const char* data, int length) {
    auto* target = static_cast<DirectTarget*>(BIO_get_data(bio));
    for (;;) {
        const ssize_t n = ::send(target->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        // A signal arrived before anything was sent, so the same bytes can be offered again.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            target->error = errno;
            return -1;
        }
        // The returned events are not examined: an error or hangup also wakes poll, and the next
        // send then reports it through errno.
        pollfd room{target->fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
            target->error = errno;
            return -1;
        }
    }
}

// OpenSSL flushes its write BIO and takes 0 for a failure. directWrite holds nothing back, so a
// flush has no work and reports success; other commands are answered as unsupported.
long directControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Built once, on first use, with the thread-safe initialisation of a local static, and kept for
// the life of the process. If building fails the null result is kept too, and writeDirect then
// declines each time so that the ordinary stream write is used.
BIO_METHOD* directMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection descriptor");
        if (made && (BIO_meth_set_write(made, directWrite) != 1 || BIO_meth_set_ctrl(made, directControl) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

}  // namespace

// Returning false means that nothing was sent and neither ec nor written was touched, so the
// caller may send the same data another way. Returning true means the write was attempted and its
// outcome, good or bad, is in ec and written; sending the data again would then duplicate bytes.
// The caller holds objectLock.
bool HTTPSocket::writeDirect(const uint8_t* data, uint64_t length, boost::system::error_code& ec,
                             std::size_t& written) {
    // Only on the plain stream, after its handshake, with nothing of its own
    // waiting to go out first: the pair serves as read and write BIO alike
    // and holds no record not yet sent.
    SSL* const ssl = stream.native_handle();
    BIO* const pair = SSL_get_wbio(ssl);
    if (tunnel || !SSL_is_init_finished(ssl) || !pair || pair != SSL_get_rbio(ssl) || BIO_wpending(pair) != 0)
        return false;
    BIO_METHOD* const method = directMethod();
    BIO* const direct = method ? BIO_new(method) : nullptr;
    if (!direct) return false;
    // Lives on this stack frame while the BIO points to it, so the BIO has to be out of the SSL
    // object before the method returns.
    DirectTarget target{stream.lowest_layer().native_handle(), 0};
    BIO_set_data(direct, &target);
    // OpenSSL refuses to write through a BIO that is not marked as initialised.
    BIO_set_init(direct, 1);
    // The write slot owns a reference of its own: one for the pair's return.
    BIO_up_ref(pair);
    // Takes over the reference to direct and drops the one the slot held on the pair. Without the
    // extra reference taken above, putting the pair back later would leave one reference too few.
    SSL_set0_wbio(ssl, direct);
    written = 0;
    // One call may accept only part of the data. If each takes one full record of 16384 bytes,
    // 40000 bytes go out as 16384, 16384 and 7232. A length of 0 skips the loop and counts as a
    // success with nothing written.
    while (written < length) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl, data + written, length - written, &n) != 1) {
            // SSL_write_ex reports failure as 0, and SSL_get_error wants that result. It also
            // looks at the thread's error queue, so it has to run before ERR_get_error takes an
            // entry off.
            const int reason = SSL_get_error(ssl, 0);
            if (reason == SSL_ERROR_SYSCALL && target.error != 0) {
                ec = boost::system::error_code(target.error, boost::system::system_category());
            } else {
                ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                               boost::asio::error::get_ssl_category());
                // An empty error queue yields code 0, which would read as success; broken_pipe
                // keeps the failure visible to handle_write.
                if (!ec) ec = boost::asio::error::broken_pipe;
            }
            // The queue belongs to the thread, not to this connection: entries left in it would
            // distort the next SSL_get_error on the same thread.
            ERR_clear_error();
            break;
        }
        written += n;
    }
    // Reached after success and failure alike. It releases direct while target still exists, and
    // sends later TLS output through the pair again.
    SSL_set0_wbio(ssl, pair);
    return true;
}

// Returns the number of bytes written, or -1 when unconnected or when the send fails, so callers
// must test for a negative count. The mutex is recursive because the request operations already
// hold it when they call this.
int64_t HTTPSocket::write(const uint8_t* data, uint64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    ensureServiceIdle();
    if (!connected) {
        ZLOG_WARNING << "Write attempted on unconnected socket";
        return -1;
    }
    // Written synchronously on the connected socket: one send per TLS
    // record, and a wait for room only when the socket is full, with no
    // reactor round per record. A peer that takes nothing is bounded by the
    // write deadline; a forced close from another thread ends the write.
    boost::system::error_code ec;
    std::size_t written = 0;
    lastCount = 0;
    writing = true;
    // The fallback goes through the stream and also returns only when all bytes are sent or an
    // error occurs, so both routes leave ec and written with the same meaning.
    if (!writeDirect(data, length, ec, written))
        onServiceStream([&](auto& service) { written = boost::asio::write(service, boost::asio::buffer(data, length), ec); });
    writing = false;
    // Called directly rather than as a completion handler; it turns ec and written into lastCount,
    // which is the result.
    handle_write(ec, written);
    return lastCount;
}

int64_t HTTPSocket::write(const std::string& text) {
    return write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A write that fails part way reports -1, not the bytes that did go out, because the peer may hold
// an incomplete record or request.
void HTTPSocket::handle_write(const boost::system::error_code& error, std::size_t transferred) {
    if (error) {
        ZLOG_WARNING << "Socket write failed: " << error.message();
        lastCount = -1;
        // A record may have been cut: nothing more goes over this connection,
        // and a reader of it meets the end instead of more buffered work.
        connected = false;
        return;
    }
    lastCount = static_cast<int64_t>(transferred);
}

// The result counts the whole frame, header included, so it differs from length; callers can only
// test it for failure. The frame buffer may be freed on return because write is synchronous.
int64_t HTTPSocket::writeCompressed(const uint8_t* data, uint64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    uint64_t frameLength = 0;
    std::unique_ptr<uint8_t[]> frame = CompressedFrame::encode(data, length, frameLength);
    ZLOG_TRACE << "Compressed output data from " << length << " to  "
               << (frameLength - CompressedFrame::headerSize) << " bytes";
    return write(frame.get(), frameLength);
}

int64_t HTTPSocket::writeCompressed(const std::string& payload) {
    return writeCompressed(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

// Request texts.

void HTTPSocket::addParameters(const Parameters& params) {
    // The entries join the object's own parameters, from which queryText builds the text, so this
    // has to run before a request text is made.
    for (const auto& entry : params) parameters.insert(entry);
}

// Two parameters a=1 and b=2 give "a=1&b=2", or "a=xxxxxx&b=xxxxxx" when masked. Names go in as
// given and only values are encoded. Without parameters the result is empty, which requestTarget
// relies on to leave out the question mark.
std::string HTTPSocket::queryText(bool masked) {
    std::string query;
    for (const auto& entry : parameters) {
        if (!query.empty()) query += "&";
        query += entry.first;
        query += "=";
        query += masked ? std::string(kMaskedValue) : URL::encode(entry.second);
    }
    return query;
}

// The masked and unmasked forms differ only in the parameter values, which lets maskRequestLine
// swap one for the other. Form posts leave the query out because their parameters travel in the
// body.
std::string HTTPSocket::requestTarget(bool withQuery, bool masked) {
    const std::string& path = url.getPath();
    std::string target = URL::encode(path.empty() ? std::string("/") : path);
    if (withQuery) {
        const std::string query = queryText(masked);
        if (!query.empty()) target += "?" + query;
    }
    return target;
}

std::string HTTPSocket::connectionLine() const {
    return keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
}

// A name with several values is repeated, one line for each value. Each line ends in CRLF, so the
// text can be placed between other header lines, and an empty map adds nothing.
std::string HTTPSocket::headerLines(const HeaderMap& requestHeaders) {
    std::string lines;
    for (const auto& entry : requestHeaders)
        for (const auto& value : entry.second) lines += entry.first + ": " + value + "\r\n";
    return lines;
}

// Parameter values (entry tokens and the like) never reach the log.
std::string HTTPSocket::maskRequestLine(const std::string& request, const std::string& maskedTarget,
                                        const std::string& target) {
    // The target must be the exact unmasked text used in the request, or it is not found and the
    // request comes back unchanged. "GET /p?token=abc HTTP/1.1" is logged as "GET /p?token=xxxxxx
    // HTTP/1.1".
    const std::size_t at = request.find(target);
    const std::size_t lineEnd = request.find("\r\n");
    // A match beyond the first CRLF lies in the headers, not in the request line, and is left
    // alone.
    if (at == std::string::npos || at > lineEnd) return request;
    std::string logged = request;
    logged.replace(at, target.size(), maskedTarget);
    return logged;
}

// The parameters go in the query string and there is no body, so the blank line at the end
// completes the request.
std::string HTTPSocket::getRequestText(const HeaderMap& requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    return "GET " + requestTarget(true, false) + " HTTP/1.1\r\n" + connectionLine() +
           headerLines(requestHeaders) + "User-Agent: " + Utilities::getUserAgent() + "\r\n" +
           "Accept: */*\r\n" + "Host: " + url.getHost() + "\r\n\r\n";
}

std::string HTTPSocket::getRequestText() { return getRequestText(HeaderMap()); }

// Unlike the other request texts, this one asks for the connection to close whatever keepAlive
// says. The body is built first because Content-Length must count its encoded bytes, not the raw
// values.
std::string HTTPSocket::postRequestText(const HeaderMap& requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    const std::string body = queryText(false);
    return "POST " + requestTarget(false, false) + " HTTP/1.1\r\n" + "Host: " + url.getHost() +
           "\r\n" + "Connection: close\r\n" + headerLines(requestHeaders) +
           "User-Agent: " + Utilities::getUserAgent() + "\r\n" +
           "Content-Type: application/x-www-form-urlencoded\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HTTPSocket::postRequestText() { return postRequestText(HeaderMap()); }

// The body is the file, so the parameters move to the query string. Only the head is returned; the
// Content-Length is the size at this moment, and sendPost reads and sends the bytes afterwards.
std::string HTTPSocket::filePostHeader(const std::string& filePath) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    const File file(filePath);
    const uint64_t size = file.size();
    ZLOG_TRACE << "Request to upload file: " << filePath << ", size=" << size;
    return "POST " + requestTarget(true, false) + " HTTP/1.1\r\n" + connectionLine() +
           "User-Agent: " + Utilities::getUserAgent() + "\r\n" + "Accept: */*\r\n" +
           "Host: " + url.getHost() + "\r\n" + "Content-Type: " + MimeTypeMap::lookupFile(file) +
           "\r\n" + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
}

std::string HTTPSocket::binaryPostHeader(const HeaderMap& requestHeaders,
                                         const std::string& contentType, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    const std::string target = requestTarget(true, false);
    std::string head = "POST " + target + " HTTP/1.1\r\n" + connectionLine() +
                       headerLines(requestHeaders) + "User-Agent: " + Utilities::getUserAgent() +
                       "\r\n" + "Accept: */*\r\n" + "Host: " + url.getHost() + "\r\n";
    // A negative length means that the size is not known in advance. beginUpload passes -1 for
    // chunked bodies, which must not carry a Content-Length next to Transfer-Encoding.
    if (length >= 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n\r\n";
    ZLOG_TRACE << "Request to upload binary data of type: " << contentType << ", size=" << length;
    ZLOG_TRACE << "Prepared headers for binary POST:"
               << maskRequestLine(head, requestTarget(true, true), target);
    return head;
}

// Requests.

int64_t HTTPSocket::sendGet(Parameters params, HeaderMap requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    addParameters(params);
    const std::string text = getRequestText(requestHeaders);
    ZLOG_TRACE << "GET Request:\n"
               << maskRequestLine(text, requestTarget(true, true), requestTarget(true, false));
    if (!connect()) return -1;
    return write(text);
}

int64_t HTTPSocket::sendGet(Parameters params) { return sendGet(std::move(params), HeaderMap()); }

int64_t HTTPSocket::sendGet() { return sendGet(Parameters(), HeaderMap()); }

// False covers a failed send, a failed read and a 200 response with an empty body. A status other
// than 200 comes out of read as an io_exception instead.
bool HTTPSocket::get(Parameters params, HeaderMap requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    bool result = false;
    if (sendGet(std::move(params), std::move(requestHeaders)) > 0) result = read() > 0;
    close(false);
    return result;
}

bool HTTPSocket::get(Parameters params) { return get(std::move(params), HeaderMap()); }

bool HTTPSocket::get() { return get(Parameters(), HeaderMap()); }

// Binary reads do not check the status, so a count above 0 may be the body of an error response;
// the caller has to look at status as well.
int64_t HTTPSocket::getBinary(Parameters params, HeaderMap requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    int64_t result = -1;
    if (sendGet(std::move(params), std::move(requestHeaders)) > 0) result = readBinary(0, true, 0);
    close(false);
    return result;
}

int64_t HTTPSocket::getBinary(Parameters params) { return getBinary(std::move(params), HeaderMap()); }

int64_t HTTPSocket::getBinary() { return getBinary(Parameters(), HeaderMap()); }

// An empty filePath selects a form post, whose result is the size of the whole request text. With
// a file the result is head plus file bytes. A failed connect gives -1 in both cases, but failures
// of the file or its transfer throw.
int64_t HTTPSocket::sendPost(Parameters params, std::string filePath, HeaderMap requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    addParameters(params);
    if (filePath.empty()) {
        const std::string text = postRequestText(requestHeaders);
        if (!connect()) return -1;
        return write(text);
    }
    std::string head;
    // Done before connecting, so a file whose size or type cannot be determined fails without a
    // request having been started.
    try {
        head = filePostHeader(filePath);
    } catch (const std::exception&) {
        throw io_exception("Unable to upload file " + filePath);
    }
    if (!connect()) return -1;
    const int64_t headCount = write(head);
    if (headCount < 0) throw io_exception("Unable to upload file " + filePath);
    ZLOG_TRACE << "Upload file: " << filePath << ", header size=" << headCount;
    uint64_t size = 0;
    std::unique_ptr<char[]> bytes = FileTools::readFile(filePath, size);
    if (!bytes && size == 0) {
        // An empty file reads as no buffer; anything else failed.
        bool empty = false;
        try {
            // Repeats the size check because a null buffer with size 0 is ambiguous. If this
            // throws, empty stays false and the upload is reported as failed.
            empty = File(filePath).size() == 0;
        } catch (const std::exception&) {
        }
        if (!empty) throw io_exception("Unable to upload file " + filePath);
    } else if (!bytes) {
        throw io_exception("Unable to upload file " + filePath);
    }
    ZLOG_TRACE << "Upload file: " << filePath << ", bytes read=" << size;
    int64_t bodyCount = 0;
    // For an empty file the head, with its Content-Length of 0, is already the complete request,
    // and the result is the head count alone.
    if (size > 0) {
        bodyCount = write(reinterpret_cast<const uint8_t*>(bytes.get()), size);
        if (bodyCount < 0) throw io_exception("Unable to upload file " + filePath);
    }
    ZLOG_TRACE << "Upload file: " << filePath << ", bytes written=" << bodyCount;
    return headCount + bodyCount;
}

int64_t HTTPSocket::sendPost(Parameters params, std::string filePath) {
    return sendPost(std::move(params), std::move(filePath), HeaderMap());
}

int64_t HTTPSocket::sendPost(Parameters params) {
    return sendPost(std::move(params), std::string(), HeaderMap());
}

int64_t HTTPSocket::sendPost() { return sendPost(Parameters(), std::string(), HeaderMap()); }

// Posting an empty file still passes the test on sendPost, since the head bytes are part of its
// count.
bool HTTPSocket::post(Parameters params, std::string filePath, HeaderMap requestHeaders) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    bool result = false;
    if (sendPost(std::move(params), std::move(filePath), std::move(requestHeaders)) > 0)
        result = read() > 0;
    close(false);
    return result;
}

bool HTTPSocket::post(Parameters params) {
    return post(std::move(params), std::string(), HeaderMap());
}

bool HTTPSocket::post(Parameters params, std::string filePath) {
    return post(std::move(params), std::move(filePath), HeaderMap());
}

bool HTTPSocket::post(Parameters params, HeaderMap requestHeaders) {
    return post(std::move(params), std::string(), std::move(requestHeaders));
}

bool HTTPSocket::post() { return post(Parameters(), std::string(), HeaderMap()); }

int64_t HTTPSocket::uploadBytes(Parameters params, HeaderMap requestHeaders, std::string contentType,
                                const uint8_t* bytes, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    addParameters(params);
    const std::string head = binaryPostHeader(requestHeaders, contentType, length);
    if (!connect()) return -1;
    // Without bytes only the head is sent and its size returned; the body is expected to follow
    // through writeData or writeChunk. With bytes the result counts the body alone.
    if (!bytes) return write(head);
    const int64_t headCount = write(head);
    if (headCount < 0) throw io_exception("Unable to upload byte count " + std::to_string(length));
    ZLOG_TRACE << "Upload byte count: " << length << ", header size=" << headCount;
    const int64_t written = length > 0 ? write(bytes, static_cast<uint64_t>(length)) : 0;
    if (written < 0) throw io_exception("Unable to upload bytes " + std::to_string(length));
    ZLOG_TRACE << "Upload data: " << length << ", bytes written=" << written;
    return written;
}

// Returns the body's byte count only if the response brought content too; otherwise the result is
// -1.
int64_t HTTPSocket::upload(Parameters params, HeaderMap requestHeaders, std::string contentType,
                           const uint8_t* bytes, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    int64_t result = uploadBytes(std::move(params), std::move(requestHeaders),
                                 std::move(contentType), bytes, length);
    if (result <= 0 || read() <= 0) result = -1;
    close(false);
    return result;
}

// Starts an upload whose body follows in pieces: first this, then writeChunk as often as needed,
// then finishUpload, with the same chunked argument throughout. That parameter describes the
// request and hides the member of the same name, which readHead sets for the response.
int64_t HTTPSocket::beginUpload(bool chunked, Parameters params, HeaderMap requestHeaders,
                                std::string contentType, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    if (chunked) {
        requestHeaders["Transfer-Encoding"] = {"chunked"};
        length = -1;
    }
    return uploadBytes(std::move(params), std::move(requestHeaders), std::move(contentType), nullptr,
                       length);
}

// A chunk is its length in hex, the data and a closing CRLF: 26 bytes go out as "1a", CRLF, the 26
// bytes, CRLF. When chunked, length must be above 0, because a zero chunk is the end mark that
// finishUpload writes. The count returned leaves the framing out.
int64_t HTTPSocket::writeChunk(bool chunked, const uint8_t* bytes, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    if (chunked) {
        // Ample room: a 64-bit length takes at most 16 hex digits, plus CRLF and the terminating
        // zero.
        char size[32];
        std::snprintf(size, sizeof(size), "%llx\r\n", static_cast<unsigned long long>(length));
        const std::string sizeLine(size);
        if (write(sizeLine) < 0)
            throw io_exception("Unable to upload bytes " + std::to_string(sizeLine.size()));
    }
    const int64_t result = writeData(bytes, length);
    if (chunked && write(std::string("\r\n")) < 0) throw io_exception("Unable to upload bytes 2");
    return result;
}

// A failed connect returns -1, whereas a failed write throws, so callers have both to handle.
int64_t HTTPSocket::writeData(const uint8_t* bytes, int64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    if (!connect()) return -1;
    const int64_t written = length > 0 ? write(bytes, static_cast<uint64_t>(length)) : 0;
    if (written < 0) throw io_exception("Unable to upload bytes " + std::to_string(length));
    ZLOG_TRACE << "Upload data: " << length << ", bytes written=" << written;
    return written;
}

void HTTPSocket::finishUpload(bool chunked) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    if (!connect()) return;
    // The zero-length chunk tells the peer that the body is complete; without it the peer would go
    // on waiting for data.
    if (chunked && write(std::string("0\r\n\r\n")) < 0) throw io_exception("Unable to upload bytes 5");
    // The count is dropped, but a status other than 200 still throws; the response text is left in
    // content.
    read();
    close(false);
}

}  // namespace tov_shared
