// Read side of HTTPSocket: responses, lines and compressed frames from an open connection. Every
// read appends to responseBuffer and consumes from its front; bytes that arrive beyond what a read
// needs stay there for the next read.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <istream>
#include <sstream>

#include "CompressedFrame.h"
#include "Exceptions.h"
#include "HTTPResponseHead.h"
#include "HTTPSocket.h"
#include "TimeTools.h"
#include "ZLog.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/read.hpp>
#include <cstring>

namespace tov_shared {

namespace {
// A peer that closes without a TLS close notification ends the stream too.
bool isEndOfStream(const boost::system::error_code& ec) {
    // Both mean that no more bytes will come; noteEnd records which of the two it was.
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}
}  // namespace

// Returns the line's length without its newline; a carriage return before it is kept, so "abc\r\n"
// gives 4. The line is gathered in pieces until a newline or the end of the stream, and a last
// line without newline is returned as it is. An empty line and the end of the stream both give 0.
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
                // The newline is consumed but not delivered: from "ab\ncd" the piece is "ab", 3
                // bytes go, and "cd" waits for the next call.
                responseBuffer.consume(length + 1);
                // Lines carry events and their secrets: only their size is logged.
                ZLOG_TRACE << "Read line from buffer: " << length << " bytes";
            } else {
                // Taking all buffered bytes empties the buffer, so the next pass goes to the
                // stream and does not search the same bytes again.
                piece.assign(begin, size);
                responseBuffer.consume(size);
                incomplete = true;
                ZLOG_TRACE << "Incomplete line read from http stream..reading more looking for terminator";
            }
        } else if (streamEnded) {
            // Nothing buffered and nothing more to come: the end of stream.
        } else {
            // Reset because the handler leaves line alone at the end of the stream; the empty
            // piece then ends the loop with what was gathered so far.
            line.clear();
            lineIncomplete = false;
            onServiceStream([this](auto& service) {
                boost::asio::async_read(service, responseBuffer, boost::asio::transfer_at_least(1),
                                        [this](const boost::system::error_code& ec, std::size_t) {
                                            handle_read_line(ec);
                                        });
            });
            // A service that has run out of work stays stopped, and run would return at once
            // without restart. Exceptions thrown in the handler come out of run and reach the
            // caller of readLine.
            ioService.restart();
            ioService.run();
            piece = line;
            incomplete = lineIncomplete;
        }
        // Tested before appending, so a peer that never sends a newline cannot make text grow
        // beyond maxLineSize.
        if (text.size() + piece.size() > maxLineSize)
            throw io_exception("HTTP monitor read line failed: line longer than " +
                               std::to_string(maxLineSize) + " bytes");
        text += piece;
        if (!incomplete) break;
    }
    return static_cast<int64_t>(text.size());
}

// Splits the buffer as readLine does for buffered bytes, but hands its result over in line and
// lineIncomplete, because it runs as a completion handler inside ioService.run.
void HTTPSocket::handle_read_line(const boost::system::error_code& error) {
    lineIncomplete = false;
    if (isEndOfStream(error)) {
        noteEnd(error);
        return;
    }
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

// True once at least count bytes are buffered, which may need no receive at all; false if the
// stream ends first. Other errors are thrown. Nothing is consumed, so the caller can inspect the
// bytes in place.
bool HTTPSocket::fillResponseBuffer(std::size_t count, const char* failurePrefix) {
    if (responseBuffer.size() >= count) return true;
    if (streamEnded) return false;
    bool ended = false;
    boost::system::error_code failure;
    onServiceStream([&](auto& service) {
        // Waits only for what is missing: with count 100 and 30 bytes buffered, it completes after
        // 70 more. Anything beyond that stays buffered for the next read.
        boost::asio::async_read(service, responseBuffer,
                                boost::asio::transfer_at_least(count - responseBuffer.size()),
                                [&](const boost::system::error_code& ec, std::size_t) {
                                    // The handler writes to locals of this method, so the read has
                                    // to complete within the run below, before they go out of
                                    // scope.
                                    if (isEndOfStream(ec)) {
                                        ended = true;
                                        noteEnd(ec);
                                    } else
                                        failure = ec;
                                });
    });
    ioService.restart();
    ioService.run();
    if (failure) throw io_exception(failurePrefix + failure.message());
    return !ended && responseBuffer.size() >= count;
}

// Reads one frame: header first, then as many body bytes as the header announces. Returns the
// frame's size on the wire, header included, with the inflated payload in text; -1 means
// unconnected or ended before the frame was whole.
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
    // Decoded before the consume, since head points into the buffer.
    const CompressedFrame::Header header = CompressedFrame::decodeHeader(head);
    responseBuffer.consume(CompressedFrame::headerSize);
    frameCompressedSize = static_cast<int32_t>(header.compressedSize);
    framePlainSize = static_cast<int32_t>(header.plainSize);
    ZLOG_TRACE << "Compressed read: compressed size=" << header.compressedSize
               << " bytes, uncompressed size=" << header.plainSize << " bytes\n";
    if (!fillResponseBuffer(header.compressedSize, "HTTP monitor read compressed body failed: "))
        return -1;
    // Fetched only after the fill, because receiving more bytes can move the buffer's storage and
    // leave an earlier pointer dangling.
    const uint8_t* body = static_cast<const uint8_t*>(responseBuffer.data().data());
    std::string payload;
    try {
        payload = CompressedFrame::inflate(body, header.compressedSize, header.plainSize);
    } catch (...) {
        // The damaged frame is dropped before the exception goes on, so the next read starts at
        // the following frame and not inside this body.
        responseBuffer.consume(header.compressedSize);
        throw;
    }
    responseBuffer.consume(header.compressedSize);
    // Replaces the size announced in the header with the size inflation really produced.
    framePlainSize = static_cast<int32_t>(payload.size());
    line = payload;
    lastCount = static_cast<int64_t>(header.compressedSize) + CompressedFrame::headerSize;
    text = line;
    return lastCount;
}

}  // namespace tov_shared

namespace tov_shared {

namespace {

// What one receive offers. A drained buffer keeps its size, so a large body
// is read in pieces of whatever TLS delivers at once, not of what the
// buffer happened to hold before.
const std::size_t kReceiveSize = 131072;

}  // namespace

// The end is remembered, so later reads do not go to the socket again. endTruncated tells a close
// without TLS notification from a proper one, which matters where only the close marks the end of
// a body.
void HTTPSocket::noteEnd(const boost::system::error_code& ec) {
    streamEnded = true;
    endTruncated = ec == boost::asio::ssl::error::stream_truncated;
}

// Makes one receive and appends whatever it brings. False means the stream has ended, and other
// errors are thrown.
bool HTTPSocket::receiveSome(const char* failurePrefix, std::size_t limit) {
    if (streamEnded) return false;
    // A limit of 0 means no limit of the caller's own. A limit of 500 offers 500 bytes, and one of
    // 1000000 is cut to 131072.
    const std::size_t offer = limit > 0 ? std::min(kReceiveSize, limit) : kReceiveSize;
    // Completion state lives in the object: a receive left pending by a
    // failed run may complete in a later run of the service.
    receiveDone = false;
    receiveEnded = false;
    receiveFailure = boost::system::error_code();
    onServiceStream([&](auto& service) {
        service.async_read_some(responseBuffer.prepare(offer),
                                [this](const boost::system::error_code& ec, std::size_t n) {
                                    receiveDone = true;
                                    responseBuffer.commit(n);
                                    if (isEndOfStream(ec)) {
                                        receiveEnded = true;
                                        noteEnd(ec);
                                    } else if (ec)
                                        receiveFailure = ec;
                                });
    });
    // Clears the stopped state left by an earlier run; otherwise run_one would return 0 and the
    // receive would never be seen to complete.
    ioService.restart();
    // An armed status deadline stays pending across receives; run only until
    // this receive completes (the deadline's own step may throw meanwhile).
    while (!receiveDone && ioService.run_one() > 0) {
    }
    // Runs handlers that are already due, without waiting for a timer still pending.
    ioService.poll();
    const bool ended = receiveEnded;
    const boost::system::error_code failure = receiveFailure;
    if (failure) throw io_exception(failurePrefix + failure.message());
    return !ended;
}

// Feeds buffered bytes to the parser and receives more until the head is whole, then copies the
// result to the object's fields. Body bytes that arrived with the head stay in responseBuffer for
// the body readers.
void HTTPSocket::readHead() {
    bool armed = false;
    if (readTimeout > 0) {
        readDeadline->expires_after(std::chrono::milliseconds(readTimeout));
        readDeadline->async_wait([this](const boost::system::error_code& ec) {
            // An error here means the wait was cancelled because the status line came in time or
            // reading failed.
            if (ec) return;
            ZLOG_WARNING << "Read status not responding, deadline timer triggered";
            boost::system::error_code ignored;
            // Aborts the receive that is still waiting. The exception below then leaves through
            // the run_one in receiveSome and reaches the catch block of readHead.
            stream.lowest_layer().cancel(ignored);
            status = 408;
            throw io_exception("Read status timeout");
        });
        armed = true;
    }
    // The deadline covers the status line only.
    auto disarm = [&]() {
        // Called on each pass once the status line is complete; the flag makes only the first call
        // do any work.
        if (!armed) return;
        armed = false;
        readDeadline->cancel();
        // Let the cancelled wait complete so the service ends stopped.
        ioService.restart();
        ioService.run();
    };
    HTTPResponseHead head;
    try {
        for (;;) {
            std::size_t consumed = 0;
            // The parser reports how much it took, and only that is consumed. On the first pass
            // the buffer may be empty, or may already hold the head from an earlier receive.
            const bool whole = head.feed(static_cast<const char*>(responseBuffer.data().data()),
                                         responseBuffer.size(), consumed);
            responseBuffer.consume(consumed);
            // Has to come before the next receive, or slow headers would still run into the status
            // deadline.
            if (head.statusLineDone()) disarm();
            if (whole) break;
            const char* prefix =
                head.statusLineDone() ? "HTTP header read failed: " : "HTTP status read failed: ";
            if (!receiveSome(prefix))
                throw io_exception(prefix +
                                   boost::system::error_code(boost::asio::error::eof).message());
        }
    } catch (...) {
        if (armed) readDeadline->cancel();
        // After a timeout the status line is not done, so the 408 set by the timer is kept.
        if (head.statusLineDone()) status = head.getStatus();
        throw;
    }
    status = head.getStatus();
    // A response without this header leaves the field at its earlier value.
    if (head.hasContentLength()) contentLength = head.getContentLength();
    chunked = head.isChunked();
    // Values are added behind those already stored under the name, so repeated headers keep all
    // their values in order.
    for (const auto& entry : head.getHeaders())
        headers[entry.first].insert(headers[entry.first].end(), entry.second.begin(),
                                    entry.second.end());
}

// The body runs to the end of the stream, starting with bytes left over from the head;
// contentLength and chunked are not consulted here.
void HTTPSocket::readTextBody() {
    for (;;) {
        try {
            if (!receiveSome("HTTP content read failed: ")) break;
        } catch (const io_exception&) {
            // Bytes that arrived before the failure are the body.
            if (responseBuffer.size() == 0) throw;
            break;
        }
        // Checked after each receive, so the buffer can pass the limit by at most one receive
        // before this throws.
        if (responseBuffer.size() > maxTextBodySize)
            throw io_exception("HTTP content read failed: body larger than " +
                               std::to_string(maxTextBodySize) + " bytes");
    }
    const char* begin = static_cast<const char*>(responseBuffer.data().data());
    content.assign(begin, responseBuffer.size());
    responseBuffer.consume(responseBuffer.size());
    lastCount = static_cast<int64_t>(content.size());
}

// Moves up to limit bytes from the front of the buffer into a new array that replaces
// binaryContent; the rest stays buffered. The array carries no length of its own, so lastCount
// must be read with it.
void HTTPSocket::deliverBinary(std::size_t limit) {
    const std::size_t n = std::min(responseBuffer.size(), limit);
    // At least one byte is allocated, so binaryContent is not null even for an empty result.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(bytes.get(), responseBuffer.data().data(), n);
    responseBuffer.consume(n);
    binaryContent = std::move(bytes);
    lastCount = static_cast<int64_t>(n);
}

// With expected above 0 it reads a fixed amount. Otherwise it receives until the stream ends or
// one of the conditions in the loop says that enough has arrived.
void HTTPSocket::readBinaryBody(uint64_t expected) {
    const char* prefix = "HTTP binary content read failed: ";
    if (expected > 0) {
        // Exactly expected further bytes; those already buffered come on top.
        const uint64_t target = responseBuffer.size() + expected;
        // With 20 bytes buffered and 100 expected the target is 120. The limit passed on keeps a
        // receive from going past it; an early end delivers fewer bytes, which shows only in
        // lastCount.
        while (responseBuffer.size() < target) {
            if (!receiveSome(prefix, static_cast<std::size_t>(target - responseBuffer.size()))) break;
        }
        deliverBinary();
        return;
    }
    for (;;) {
        const bool more = receiveSome(prefix);
        const std::size_t n = responseBuffer.size();
        // A known expectedLength makes one receive enough, so the caller gets the body piece by
        // piece. A threshold of 4096 delivers as soon as that many bytes are buffered; 0 turns the
        // test off.
        if (!more || expectedLength > 0 || (binaryThreshold > 0 && n >= binaryThreshold)) {
            deliverBinary();
            return;
        }
        if (binaryIdleTimeout > 0) {
            // The first completed receive only starts the clock. Later ones compare against it, so
            // the time is measured from that first receive, not from the previous one.
            if (binaryCompletions++ == 0) {
                binaryStart = TimeTools::nowMillis();
            } else if ((binaryMinimum == 0 || n > binaryMinimum) &&
                       TimeTools::nowMillis() - binaryStart > binaryIdleTimeout) {
                deliverBinary();
                if (n > 0) {
                    // Marks a delivery cut short by the time limit, so the caller can tell it from
                    // a complete body.
                    status = 250;
                    return;
                }
                status = 408;
                throw io_exception("HTTP binary content read timed out");
            }
        }
    }
}

// The head is read only if expected is 0 and withHeaders is set; other calls continue a body whose
// head was read before. Returns 0 for a headers-only read, otherwise the body's byte count.
int64_t HTTPSocket::readResponse(bool headersOnly, bool binary, uint64_t expected, bool withHeaders,
                                 uint64_t threshold) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    ensureServiceIdle();
    if (!connected) {
        ZLOG_WARNING << "Read attempted on unconnected socket";
        return -1;
    }
    try {
        if (expected == 0 && withHeaders) {
            lastCount = 0;
            readHead();
        }
        if (!headersOnly) {
            if (binary) {
                binaryThreshold = threshold;
                // Kept in the object, so it also affects later calls of readBinaryBody that pass
                // no expected count.
                if (expected > 0) expectedLength = expected;
                readBinaryBody(expected);
            } else {
                readTextBody();
            }
        }
    } catch (const boost::system::system_error&) {
        // Errors thrown by the socket library become -1, while an io_exception from the read steps
        // passes through to the caller.
        return -1;
    }
    // Comes after the body was read, so content already holds the text of an error response when
    // this throws. Binary callers check status themselves.
    if (!binary && status != 200)
        throw io_exception("HTTP response returned with status code: " + std::to_string(status));
    return headersOnly ? 0 : lastCount;
}

int64_t HTTPSocket::read() { return readResponse(false, false, 0, true, 0); }

int64_t HTTPSocket::readBinary(uint64_t expected, bool withHeaders, uint64_t threshold) {
    return readResponse(false, true, expected, withHeaders, threshold);
}

int64_t HTTPSocket::readHeaders() { return readResponse(true, false, 0, true, 0); }

// Returns what is buffered without touching the socket, or else makes a single receive. The result
// is 0 once the stream has ended and nothing is left.
int64_t HTTPSocket::readAvailable(uint64_t limit) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    ensureServiceIdle();
    if (!connected) {
        ZLOG_WARNING << "Read attempted on unconnected socket";
        return -1;
    }
    // Keeps a 64-bit limit from being cut off where size_t is narrower.
    const std::size_t most = static_cast<std::size_t>(std::min<uint64_t>(limit, SIZE_MAX));
    try {
        if (responseBuffer.size() == 0) receiveSome("HTTP binary content read failed: ", most);
    } catch (const boost::system::system_error&) {
        return -1;
    } catch (const io_exception& e) {
        // Unlike readResponse, this turns read failures into -1 too, and the log is the only place
        // that keeps the reason.
        ZLOG_WARNING << e.what();
        return -1;
    }
    // With 5000 bytes buffered and a limit of 1024, this delivers 1024 and leaves 3976 for the
    // next call.
    deliverBinary(most);
    return lastCount;
}

}  // namespace tov_shared
