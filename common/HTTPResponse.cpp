// Read side of HTTPSocket: lines and compressed frames from an open connection. Bytes that arrive
// beyond the requested line stay in responseBuffer for the next read.
#include <istream>

#include "CompressedFrame.h"
#include "Exceptions.h"
#include "HTTPSocket.h"
#include "ZLog.h"

#include <boost/asio/read.hpp>
#include <cstring>

namespace tov_shared {

namespace {
// A peer that closes without a TLS close notification ends the stream too.
bool isEndOfStream(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}
}  // namespace

int64_t HTTPSocket::readLine(std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    ensureServiceIdle();
    text.clear();
    if (!connected) {
        ZLOG_WARNING << "Read attempted on unconnected socket";
        return -1;
    }
    for (;;) {
        std::string piece;
        bool incomplete = false;
        if (responseBuffer.size() > 0) {
            ZLOG_TRACE << "Read line detects " << responseBuffer.size() << " bytes buffered";
            const char* begin = static_cast<const char*>(responseBuffer.data().data());
            const std::size_t size = responseBuffer.size();
            const void* nl = std::memchr(begin, '\n', size);
            if (nl) {
                const std::size_t length = static_cast<const char*>(nl) - begin;
                piece.assign(begin, length);
                responseBuffer.consume(length + 1);
                ZLOG_TRACE << "Read line from buffer: " << piece;
            } else {
                piece.assign(begin, size);
                responseBuffer.consume(size);
                incomplete = true;
                ZLOG_TRACE << "Incomplete line read from http stream..reading more looking for terminator";
            }
        } else {
            line.clear();
            lineIncomplete = false;
            boost::asio::async_read(stream, responseBuffer, boost::asio::transfer_at_least(1),
                                    [this](const boost::system::error_code& ec, std::size_t) {
                                        handle_read_line(ec);
                                    });
            ioService.restart();
            ioService.run();
            piece = line;
            incomplete = lineIncomplete;
        }
        text += piece;
        if (!incomplete) break;
    }
    return static_cast<int64_t>(text.size());
}

void HTTPSocket::handle_read_line(const boost::system::error_code& error) {
    lineIncomplete = false;
    if (isEndOfStream(error)) return;
    if (error) throw io_exception("HTTP monitor read line failed: " + error.message());
    const char* begin = static_cast<const char*>(responseBuffer.data().data());
    const std::size_t size = responseBuffer.size();
    const void* nl = std::memchr(begin, '\n', size);
    if (nl) {
        const std::size_t length = static_cast<const char*>(nl) - begin;
        line.assign(begin, length);
        responseBuffer.consume(length + 1);
    } else {
        line.assign(begin, size);
        responseBuffer.consume(size);
        lineIncomplete = true;
    }
}

}  // namespace tov_shared

namespace tov_shared {

bool HTTPSocket::fillResponseBuffer(std::size_t count, const char* failurePrefix) {
    if (responseBuffer.size() >= count) return true;
    bool ended = false;
    boost::system::error_code failure;
    boost::asio::async_read(stream, responseBuffer,
                            boost::asio::transfer_at_least(count - responseBuffer.size()),
                            [&](const boost::system::error_code& ec, std::size_t) {
                                if (isEndOfStream(ec))
                                    ended = true;
                                else
                                    failure = ec;
                            });
    ioService.restart();
    ioService.run();
    if (failure) throw io_exception(failurePrefix + failure.message());
    return !ended && responseBuffer.size() >= count;
}

int64_t HTTPSocket::readCompressed(std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    ensureServiceIdle();
    text.clear();
    if (!connected) {
        ZLOG_WARNING << "Read attempted on unconnected socket";
        return -1;
    }
    line.clear();
    // Bytes left by an earlier read (a preceding line, a second frame of the
    // same receive) belong to this frame.
    if (!fillResponseBuffer(CompressedFrame::headerSize, "HTTP monitor read compressed header failed: "))
        return -1;
    const uint8_t* head = static_cast<const uint8_t*>(responseBuffer.data().data());
    const CompressedFrame::Header header = CompressedFrame::decodeHeader(head);
    responseBuffer.consume(CompressedFrame::headerSize);
    frameCompressedSize = static_cast<int32_t>(header.compressedSize);
    framePlainSize = static_cast<int32_t>(header.plainSize);
    ZLOG_TRACE << "Compressed read: compressed size=" << header.compressedSize
               << " bytes, uncompressed size=" << header.plainSize << " bytes\n";
    if (!fillResponseBuffer(header.compressedSize, "HTTP monitor read compressed body failed: "))
        return -1;
    const uint8_t* body = static_cast<const uint8_t*>(responseBuffer.data().data());
    std::string payload;
    try {
        payload = CompressedFrame::inflate(body, header.compressedSize, header.plainSize);
    } catch (...) {
        responseBuffer.consume(header.compressedSize);
        throw;
    }
    responseBuffer.consume(header.compressedSize);
    framePlainSize = static_cast<int32_t>(payload.size());
    line = payload;
    lastCount = static_cast<int64_t>(header.compressedSize) + CompressedFrame::headerSize;
    text = line;
    return lastCount;
}

}  // namespace tov_shared
