#include "SimpleHTTPReader.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>

#include "Exceptions.h"
#include "HTTPResponseHead.h"
#include "ZLog.h"

namespace tov_shared {

namespace {


// The path and query of the URL exactly as written (the parser never
// decodes, so re-encoding the parsed query would change it).
std::string pathAndQuery(const URL& url) {
    const std::string& text = url.getText();
    std::size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const std::size_t at = text.find_first_of("/?", start);
    if (at == std::string::npos) return "/";
    if (text[at] == '?') return "/" + text.substr(at);
    return text.substr(at);
}

void failStep(const char* step, const boost::system::error_code& ec) {
    throw boost::system::system_error(ec, step);
}

// A year: longer bounds are taken as this, so no time point wraps.
const int64_t LONGEST_WAIT = 365LL * 24 * 3600 * 1000;

// How long the exchange may wait: each wait at most the time-out (none when
// it is 0 or less, as for the socket options), and all of them together
// until the deadline, when there is one.
struct Limits {
    int64_t timeout = 0;
    bool bounded = false;
    std::chrono::steady_clock::time_point deadline;
};

// The socket is non-blocking: every connect, read and write waits here,
// within the limits. Readiness or an error on the socket ends the wait; the
// next call names it.
void awaitReady(int fd, short events, const Limits& limits, const char* step) {
    using namespace std::chrono;
    const steady_clock::time_point start = steady_clock::now();
    steady_clock::time_point end = start + milliseconds(std::min(limits.timeout, LONGEST_WAIT));
    if (limits.bounded && (limits.timeout <= 0 || limits.deadline < end)) end = limits.deadline;
    const bool timed = limits.timeout > 0 || limits.bounded;
    for (;;) {
        int wait = -1;
        if (timed) {
            const int64_t left = duration_cast<milliseconds>(end - steady_clock::now()).count();
            if (left <= 0) failStep(step, boost::asio::error::timed_out);
            wait = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, wait);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) failStep(step, boost::system::error_code(errno, boost::system::system_category()));
    }
}

bool wouldBlock(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

std::size_t readSome(boost::asio::ip::tcp::socket& socket, char* buffer, std::size_t size, const Limits& limits,
                     const char* step, boost::system::error_code& ec) {
    for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer, size), ec);
        if (!wouldBlock(ec)) return n;
        awaitReady(socket.native_handle(), POLLIN, limits, step);
    }
}

// The endpoints in turn, each connect within the limits; the last failure
// is the step's.
void connectWithin(boost::asio::ip::tcp::socket& socket,
                   const boost::asio::ip::tcp::resolver::results_type& endpoints, const Limits& limits) {
    boost::system::error_code ec = boost::asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        socket.close(ec);
        socket.open(entry.endpoint().protocol(), ec);
        if (ec) continue;
        socket.non_blocking(true, ec);
        if (ec) continue;
        socket.connect(entry.endpoint(), ec);
        if (ec == boost::asio::error::in_progress || wouldBlock(ec)) {
            awaitReady(socket.native_handle(), POLLOUT, limits, "connect");
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            ec = boost::system::error_code(error, boost::system::system_category());
        }
        if (!ec) return;
    }
    failStep("connect", ec);
}

void writeAll(boost::asio::ip::tcp::socket& socket, const std::string& data, const Limits& limits) {
    for (std::size_t done = 0; done < data.size();) {
        boost::system::error_code ec;
        const std::size_t n = socket.write_some(boost::asio::buffer(data.data() + done, data.size() - done), ec);
        if (wouldBlock(ec)) {
            awaitReady(socket.native_handle(), POLLOUT, limits, "write");
            continue;
        }
        if (ec) failStep("write", ec);
        done += n;
    }
}

const char* const HEAD_END = "\r\n\r\n";

}  // namespace

SimpleHTTPReader::SimpleHTTPReader(const URL& url_, const HeaderMap& headers,
                                   const std::string& body_) {
    init(url_, headers, body_);
}

SimpleHTTPReader::SimpleHTTPReader(const URL& url_, const HeaderMap& headers) {
    init(url_, headers, std::string());
}

SimpleHTTPReader::~SimpleHTTPReader() = default;

void SimpleHTTPReader::init(const URL& url_, const HeaderMap& headers, const std::string& body_) {
    url = url_;
    requestHeaders = headers;
    body = body_;
    timeout = 30000;
    statusCode = 0;
    contentLength = 0;
}

std::string SimpleHTTPReader::requestText(const std::string& targetSuffix) const {
    std::string request = body.empty() ? "GET " : "POST ";
    request += (body.empty() ? pathAndQuery(url) : url.getText()) + targetSuffix + " HTTP/1.1\r\n";
    for (const auto& entry : requestHeaders)
        for (const auto& value : entry.second) request += entry.first + ": " + value + "\r\n";
    request += "Host: " + url.getHost() + "\r\n";
    request += "Accept: */*\r\n";
    request += "Connection: close\r\n\r\n";
    request += body;
    return request;
}

bool SimpleHTTPReader::read(const std::string& targetSuffix) {
    ZLOG_INFO << "Simple HTTP Reader: " << url;
    try {
        using boost::asio::ip::tcp;
        const auto started = std::chrono::steady_clock::now();
        boost::asio::io_context io;
        boost::system::error_code ec;
        tcp::resolver resolver(io);
        auto endpoints = resolver.resolve(url.getHost(), std::to_string(url.getPort()), ec);
        if (ec) failStep("resolve", ec);
        Limits limits;
        limits.timeout = timeout;
        limits.bounded = deadline > 0;
        limits.deadline = started + std::chrono::milliseconds(std::min(deadline, LONGEST_WAIT));
        tcp::socket socket(io);
        connectWithin(socket, endpoints, limits);

        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(timeout / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout % 1000) * 1000);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

        writeAll(socket, requestText(targetSuffix), limits);

        // The head through the one response-head parser; the bytes after it
        // are the first body bytes. The head ends only where the response
        // holds "\r\n\r\n": one whose lines end in bare line feeds is read
        // to the close of the connection and fails there.
        HTTPResponseHead head;
        char chunk[16384];
        std::string early;
        std::string seen;  // the head's last bytes, for HEAD_END
        std::size_t headBytes = 0;
        for (bool whole = false, ended = false; !(whole && ended);) {
            const std::size_t n = readSome(socket, chunk, sizeof chunk, limits, "read_until", ec);
            if (ec) failStep("read_until", ec);
            // Only the head's own bytes can end it: after a head of bare line
            // feeds, a "\r\n\r\n" in the body does not.
            if (!whole) {
                std::size_t consumed = 0;
                try {
                    whole = head.feed(chunk, n, consumed);
                } catch (const io_exception&) {
                    // A first line that is no status line: the peer speaks no HTTP.
                    if (head.statusLineDone()) throw;
                    ZLOG_WARNING << "HTTP Reader: invalid response, " << url;
                    return false;
                }
                const std::size_t headPart = whole ? consumed : n;
                if (whole) early.assign(chunk + consumed, n - consumed);
                seen.append(chunk, headPart);
                ended = seen.find(HEAD_END) != std::string::npos;
                if (seen.size() > 3) seen.erase(0, seen.size() - 3);
            }
            headBytes += n;
            if (!ended && headBytes > maxHeadSize)
                throw io_exception("HTTP header read failed: header block too large");
        }
        statusCode = head.getStatus();
        responseHeaders = head.getHeaders();
        contentLengthSeen = head.hasContentLength();
        contentLength = head.getContentLength();
        if (statusCode < 200 || statusCode > 299) {
            ZLOG_WARNING << "HTTP Reader: returned status code " << statusCode << ", " << url;
            return false;
        }

        std::ofstream file;
        std::ostream* out = &response;
        if (!outputFile.empty()) {
            file.open(outputFile, std::ios::binary | std::ios::trunc);
            if (!file) {
                ZLOG_WARNING << "HTTP Reader: unable to create output file " << outputFile;
                return false;
            }
            out = &file;
        }
        int64_t received = static_cast<int64_t>(early.size());
        const auto overCap = [&] {
            if (maxBodySize <= 0 || received <= maxBodySize) return false;
            ZLOG_WARNING << "HTTP Reader: response body over " << maxBodySize << " bytes, " << url;
            return true;
        };
        if (overCap()) return false;
        out->write(early.data(), static_cast<std::streamsize>(early.size()));
        for (;;) {
            const std::size_t n = readSome(socket, chunk, sizeof chunk, limits, "read", ec);
            if (n > 0) {
                received += static_cast<int64_t>(n);
                if (overCap()) return false;
                out->write(chunk, static_cast<std::streamsize>(n));
            }
            if (ec == boost::asio::error::eof) break;
            if (ec) failStep("read", ec);
        }
        if (file.is_open()) {
            file.close();
            if (!file) {
                ZLOG_WARNING << "HTTP Reader: unable to write output file " << outputFile;
                return false;
            }
        } else if (!*out) {
            ZLOG_WARNING << "HTTP Reader: unable to store the response";
            return false;
        }
        if (contentLengthSeen && contentLength >= 0 && received < contentLength) {
            ZLOG_WARNING << "HTTP Reader: response cut short, " << received << " of "
                         << contentLength << " bytes, " << url;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "HTTP Reader: exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "HTTP Reader: unknown exception";
    }
    return false;
}

}  // namespace tov_shared
