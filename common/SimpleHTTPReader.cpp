#include "SimpleHTTPReader.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstring>
#include <fstream>
#include <istream>
#include <stdexcept>

#include "ZLog.h"

namespace tov_shared {

namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

int32_t toInt32(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) throw std::invalid_argument("bad Content-Length: " + text);
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw std::invalid_argument("bad Content-Length: " + text);
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            throw std::out_of_range("Content-Length out of range: " + text);
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        throw std::out_of_range("Content-Length out of range: " + text);
    return static_cast<int32_t>(value);
}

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

bool SimpleHTTPReader::parseHeader(const std::string& line) {
    if (line.empty()) return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = trimmed(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name.empty()) return false;
    if (boost::algorithm::iequals(name, "content-length")) {
        contentLength = toInt32(value);
        contentLengthSeen = true;
    }
    ZLOG_TRACE << "Header: " << name << "=" << value;
    responseHeaders[name].push_back(value);
    return true;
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

        // The head is bounded: read_until fails once the limit is reached.
        boost::asio::streambuf buffer(maxHeadSize);
        boost::asio::read_until(socket, buffer, "\r\n", ec);
        if (ec) failStep("read_until", ec);
        std::istream in(&buffer);
        std::string version;
        in >> version >> statusCode;
        if (!in || version.compare(0, 5, "HTTP/") != 0) {
            ZLOG_WARNING << "HTTP Reader: invalid response, " << url;
            return false;
        }
        std::string reason;
        std::getline(in, reason);
        if (statusCode < 200 || statusCode > 299) {
            ZLOG_WARNING << "HTTP Reader: returned status code " << statusCode << ", " << url;
            return false;
        }
        // A status line followed directly by the blank line has no
        // "\r\n\r\n" of its own; that blank line already ends the head.
        if (buffer.size() < 2) {
            boost::asio::read_until(socket, buffer, "\r\n", ec);
            if (ec) failStep("read_until", ec);
        }
        const bool headEnded = buffer.size() >= 2 &&
                               std::string(static_cast<const char*>(buffer.data().data()), 2) == "\r\n";
        if (headEnded) {
            buffer.consume(2);
        } else {
            boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
            if (ec) failStep("read_until", ec);
            std::string line;
            while (true) {
                const char* begin = static_cast<const char*>(buffer.data().data());
                const void* nl = std::memchr(begin, '\n', buffer.size());
                if (!nl) break;
                const std::size_t length = static_cast<const char*>(nl) - begin;
                line.assign(begin, length);
                buffer.consume(length + 1);
                if (!parseHeader(line)) break;
            }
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
        int64_t received = static_cast<int64_t>(buffer.size());
        const auto overCap = [&] {
            if (maxBodySize <= 0 || received <= maxBodySize) return false;
            ZLOG_WARNING << "HTTP Reader: response body over " << maxBodySize << " bytes, " << url;
            return true;
        };
        if (overCap()) return false;
        out->write(static_cast<const char*>(buffer.data().data()),
                   static_cast<std::streamsize>(buffer.size()));
        buffer.consume(buffer.size());
        char chunk[16384];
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
