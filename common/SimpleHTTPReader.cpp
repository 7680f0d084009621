#include "SimpleHTTPReader.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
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
        boost::asio::io_context io;
        boost::system::error_code ec;
        tcp::resolver resolver(io);
        auto endpoints = resolver.resolve(url.getHost(), std::to_string(url.getPort()), ec);
        if (ec) failStep("resolve", ec);
        tcp::socket socket(io);
        boost::asio::connect(socket, endpoints, ec);
        if (ec) failStep("connect", ec);

        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(timeout / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout % 1000) * 1000);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

        boost::asio::write(socket, boost::asio::buffer(requestText(targetSuffix)), ec);
        if (ec) failStep("write", ec);

        // The head through the one response-head parser; the bytes after it
        // are the first body bytes.
        HTTPResponseHead head;
        char chunk[16384];
        std::string early;
        for (;;) {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            if (ec) failStep("read_until", ec);
            std::size_t consumed = 0;
            bool whole = false;
            try {
                whole = head.feed(chunk, n, consumed);
            } catch (const io_exception&) {
                // A first line that is no status line: the peer speaks no HTTP.
                if (head.statusLineDone()) throw;
                ZLOG_WARNING << "HTTP Reader: invalid response, " << url;
                return false;
            }
            if (whole) {
                early.assign(chunk + consumed, n - consumed);
                break;
            }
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
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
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
