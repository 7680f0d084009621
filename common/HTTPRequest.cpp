// Write side of HTTPSocket: raw writes and compressed frame writes.
#include <boost/asio/write.hpp>

#include "CompressedFrame.h"
#include "Exceptions.h"
#include "HTTPSocket.h"
#include "ZLog.h"

namespace tov_shared {

int64_t HTTPSocket::write(const uint8_t* data, uint64_t length) {
    std::lock_guard<std::recursive_mutex> guard(objectLock);
    ensureServiceIdle();
    if (!connected) {
        ZLOG_WARNING << "Write attempted on unconnected socket";
        return -1;
    }
    boost::asio::async_write(stream, boost::asio::buffer(data, length),
                             [this](const boost::system::error_code& ec, std::size_t n) {
                                 handle_write(ec, n);
                             });
    lastCount = 0;
    ioService.restart();
    try {
        ioService.run();
    } catch (const boost::system::system_error&) {
        // An error of the run itself is not the write's result.
    }
    return lastCount;
}

int64_t HTTPSocket::write(const std::string& text) {
    return write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void HTTPSocket::handle_write(const boost::system::error_code& error, std::size_t transferred) {
    if (error) {
        ZLOG_WARNING << "Socket write failed: " << error.message();
        lastCount = -1;
        return;
    }
    lastCount = static_cast<int64_t>(transferred);
}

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

}  // namespace tov_shared
