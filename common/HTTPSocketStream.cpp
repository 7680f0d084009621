// Streaming GET of HTTPSocket: the head through the one response-head
// parser, then the body handed on piece by piece as it arrives, so a large
// body never has to fit in memory.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <memory>

#include "ChunkedBody.h"
#include "Exceptions.h"
#include "HTTPSocket.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

const char* const kBodyReadFailed = "HTTP content read failed: ";

// One receive may take at most this much from the socket.
const std::size_t kReceiveLimit = 65536;

// State of the idle deadline shared with its pending wait, which may run
// after the read has ended.
struct IdleDeadline {
    // Set when the timer is armed and again after each body receive that returns; the timer
    // handler measures the silence from here.
    std::chrono::steady_clock::time_point lastProgress;
    // Tells a time-out from other failures: the cancelled receive itself ends in an ordinary read
    // error.
    bool expired = false;
    // Cleared once the read is over, so that a handler already queued by then neither cancels
    // anything nor arms the timer again.
    bool active = true;
};

}  // namespace

int64_t HTTPSocket::getStream(Parameters params, const BodySink& sink, uint64_t limit,
                              int64_t idleMillis) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    headers.clear();
    contentLength = 0;
    status = 0;
    if (sendGet(std::move(params)) <= 0) {
        close(true);
        return -1;
    }

    // One timer for the whole read; it fires only when no bytes came for
    // idleMillis and then cancels the pending receive.
    const auto idle = std::chrono::milliseconds(idleMillis);
    auto deadline = std::make_shared<IdleDeadline>();
    boost::asio::steady_timer timer(ioService);
    std::function<void(const boost::system::error_code&)> onTimer;
    // The handler holds timer and itself by reference, and both are locals of this call, so
    // stopTimer must drain it before the function returns or throws.
    onTimer = [this, deadline, idle, &timer, &onTimer](const boost::system::error_code& ec) {
        if (ec || !deadline->active) return;
        const auto quiet = std::chrono::steady_clock::now() - deadline->lastProgress;
        // Receives only move lastProgress and leave the timer alone; the handler makes up the
        // difference. With an idle limit of 30 s and the last bytes at 20 s, it fires at 30 s,
        // finds 10 s of quiet and waits another 20 s.
        if (quiet < idle) {
            timer.expires_after(idle - quiet);
            timer.async_wait(onTimer);
            return;
        }
        deadline->expired = true;
        boost::system::error_code ignored;
        stream.lowest_layer().cancel(ignored);
    };
    // The wait for the head counts from here as well, since readHead does not move this mark.
    deadline->lastProgress = std::chrono::steady_clock::now();
    if (idleMillis > 0) {
        timer.expires_after(idle);
        timer.async_wait(onTimer);
    }
    // Leaves the service without pending work on every path, so close()
    // finds it idle.
    auto stopTimer = [&]() {
        deadline->active = false;
        timer.cancel();
        try {
            // A service that ran out of work stays stopped, and run() would return at once without
            // delivering the cancelled wait.
            ioService.restart();
            ioService.run();
        } catch (const std::exception&) {
        }
    };

    uint64_t total = 0;
    auto deliver = [&](const uint8_t* data, std::size_t size) {
        if (size == 0) return;
        // Testing size first keeps limit - size from wrapping below zero. With limit 100 and total
        // 70, a piece of 30 passes and one of 31 throws before the sink sees it.
        if (size > limit || total > limit - size)
            throw io_exception("HTTP body larger than " + std::to_string(limit) + " bytes");
        total += size;
        if (!sink(data, size)) throw io_exception("HTTP body not accepted");
    };
    auto receive = [&](std::size_t most) {
        bool more = false;
        try {
            more = receiveSome(kBodyReadFailed, most);
        } catch (const io_exception&) {
            if (deadline->expired) throw io_exception("HTTP read timed out");
            throw;
        }
        deadline->lastProgress = std::chrono::steady_clock::now();
        return more;
    };
    // Fetched anew for each use, because consuming from the buffer or receiving into it can
    // invalidate the pointer.
    auto buffered = [&]() { return static_cast<const uint8_t*>(responseBuffer.data().data()); };

    try {
        try {
            readHead();
        } catch (const io_exception&) {
            if (deadline->expired) throw io_exception("HTTP read timed out");
            throw;
        }
        if (status != 200)
            throw io_exception("HTTP response returned with status code: " + std::to_string(status));

        // contentLength starts at 0, which is also a valid announced length, so only the header's
        // presence separates an empty body from one that runs until the peer closes.
        bool lengthGiven = false;
        for (const auto& header : headers)
            if (boost::algorithm::iequals(header.first, "content-length")) lengthGiven = true;

        if (chunked) {
            ChunkedBody decoder;
            for (;;) {
                // The first pass works on bytes that arrived along with the head; input the
                // decoder did not use stays buffered for the next pass.
                const std::size_t used = decoder.feed(buffered(), responseBuffer.size(), deliver);
                responseBuffer.consume(used);
                if (decoder.done()) break;
                if (!receive(kReceiveLimit))
                    throw io_exception("HTTP body cut short: the last chunk did not arrive");
            }
        } else if (lengthGiven) {
            // A negative value would turn into a huge unsigned length in the cast below.
            if (contentLength < 0) throw io_exception("HTTP header read failed: invalid Content-Length");
            const uint64_t expected = static_cast<uint64_t>(contentLength);
            if (expected > limit)
                throw io_exception("HTTP body larger than " + std::to_string(limit) + " bytes");
            uint64_t received = 0;
            for (;;) {
                // Never takes more than the body still lacks, so bytes beyond it stay buffered. A
                // length of 0 ends the loop without a receive.
                const std::size_t take = static_cast<std::size_t>(
                    std::min<uint64_t>(responseBuffer.size(), expected - received));
                deliver(buffered(), take);
                responseBuffer.consume(take);
                received += take;
                if (received == expected) break;
                if (!receive(static_cast<std::size_t>(std::min<uint64_t>(kReceiveLimit, expected - received))))
                    throw io_exception("HTTP body cut short: " + std::to_string(received) + " of " +
                                       std::to_string(expected) + " bytes");
            }
        } else {
            for (;;) {
                deliver(buffered(), responseBuffer.size());
                responseBuffer.consume(responseBuffer.size());
                // Here the end of the stream is the normal end of the body; isEndTruncated() tells
                // whether TLS's close notification was missing.
                if (!receive(kReceiveLimit)) break;
            }
        }
    } catch (...) {
        stopTimer();
        // Forced, since unread parts of the response may still be on their way.
        close(true);
        throw;
    }
    stopTimer();
    lastCount = static_cast<int64_t>(total);
    close(false);
    return static_cast<int64_t>(total);
}

}  // namespace tov_shared
