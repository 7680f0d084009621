// The content phase of a transfer: opening the resource stream, sending a
// download in blocks, receiving an upload, and the keep-alives.
#include <algorithm>
#include <chrono>
#include <new>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/ZLog.h"
#include "data/BlockFraming.h"
#include "data/BlockSealer.h"
#include "data/DataSpooler.h"
#include "data/IDataListener.h"
#include "data/PKIHandler.h"
#include "device/DeviceSettings.h"
#include "shared/resource/IResourceListener.h"

namespace tov_shared {

namespace {

// An upload's bytes as the data connection delivers them. Only TLS's close
// notification is a clean end: a bare TCP close may have cut the content
// anywhere, so it fails like a reset.
class ConnectionSource : public ByteSource {
public:
    explicit ConnectionSource(ProtocolSocket& protocol) : protocol(protocol) {}
    // Returns data only for a positive count. A null return with count 0 tells the reader that the
    // upload ended cleanly, and every other outcome throws, so a broken connection can't pass for
    // the end of the content.
    const uint8_t* read(int64_t& count) override {
        const uint8_t* data = protocol.readBinaryUpTo(kBlockMaxPayload, count);
        if (data && count > 0) return data;
        if (count == 0) {
            if (protocol.getSocket()->isEndTruncated()) {
                ZLOG_WARNING << "Data connection ended by a TCP close without TLS close_notify";
                // receive compares this text to recognise a failed socket read, so the wording
                // here and there has to stay the same.
                throw spool_exception("Error reading data from socket");
            }
            ZLOG_INFO << "Data connection ended by the peer's TLS close_notify";
            return nullptr;
        }
        ZLOG_ERROR << "read 0 bytes data, throwing spool_exception...";
        // Reached when the count is negative, or when it is positive but no data came with it.
        throw spool_exception("Error reading data from socket");
    }

private:
    ProtocolSocket& protocol;
};

}  // namespace

uint8_t* DataSpooler::getBuffer() {
    if (!buffer) {
        // With nothrow a failed allocation gives null, so it can be recorded as out of memory and
        // leave as a spool_exception, which send passes on unchanged. Encrypted downloads read
        // into the sealer's slots and don't come through here.
        buffer.reset(new (std::nothrow) uint8_t[kBlockMaxPayload]);
        if (!buffer) {
            recordError(ERROR_TYPE_OUT_OF_MEMORY, "");
            throw spool_exception("Out of memory for data buffer");
        }
    }
    return buffer.get();
}

bool DataSpooler::isUnknownTotal(int64_t written) const {
    if (!unknownSize) return false;
    ZLOG_TRACE << "Transferred " << written << " bytes of an unknown total: " << *this;
    return true;
}

void DataSpooler::sendPrepend(const std::string& mime, bool /*prepend*/, bool /*fromFile*/) {
    // Checked again after the frame is written, because stop may set closed from another thread at
    // any moment in between.
    if (closed) return;
    std::lock_guard<std::mutex> guard(wireLock);
    try {
        ZLOG_TRACE << "Sending keep-alive for data stream (" << mime << "): " << request.getResource();
        // A default header makes the NOOP frame. The zero passed to refreshMonitor afterwards
        // shows activity without adding to the bytes counted as transferred.
        sendFrame(DataConnectHeader());
        if (!closed) listener->refreshMonitor(0);
    } catch (const std::exception& e) {
        // Swallowed on purpose: the caller is in the middle of compressing or converting, and a
        // failed keep-alive doesn't end that work.
        ZLOG_WARNING << "Error sending data spooler noop: " << e.what();
    }
}

void DataSpooler::checkPrepend(int64_t start) {
    try {
        // Has to run before send or receive, which both work on this stream. When redirected, the
        // generated file's path is used and location() isn't called, so the request's own resource
        // isn't resolved here.
        stream = resources()->prepareStream(request.getResource(), std::move(thumbnail), start,
                                            download, request.getRvid(),
                                            redirected ? TransferLocation::generatedFile(redirectPath) : location(),
                                            request.getMode(), file);
        // A download that was put into a temporary file has a size after all. Clearing unknownSize
        // makes send count up to a fixed total, so a 5000-byte temporary file is announced and
        // checked as 5000 bytes instead of being read until it ends.
        if (download && !stream.getTempPath().empty()) {
            unknownSize = false;
            request.setSize(static_cast<int64_t>(File(stream.getTempPath()).size()));
            ZLOG_INFO << "Setting size of unknown send to calculated redirected size: " << getEffectiveSize()
                      << " bytes";
        }
    } catch (const std::exception& e) {
        noteFailure(EndReport::DataError, e);
        recordError(ERROR_TYPE_OPEN, e.what());
        throw spool_exception(std::string("Error opening  file: ") + e.what());
    } catch (...) {
        // What was thrown here isn't a std::exception and has no text to pass on, so the message
        // names the resource instead.
        const spool_exception failure("Error opening  file: " + request.getResource());
        noteFailure(EndReport::DataError, failure);
        recordError(ERROR_TYPE_OPEN, failure.what());
        throw failure;
    }
}

void DataSpooler::send() {
    // Notes and records the original error but returns the more general exception instead of
    // throwing it, so that each catch below reads as one throw.
    const auto fail = [this](const std::exception& e, const ErrorType& type, const char* message) {
        noteFailure(EndReport::DataError, e);
        recordError(type, e.what());
        return spool_exception(message);
    };
    // One write of a block's bytes.
    const auto sendChecked = [this](const auto& send) {
        try {
            // The throw for a negative result lands in the catch just below, so such a write is
            // recorded as a write error and then as a socket I/O error. An exception from the
            // action itself records only the latter.
            if (send() < 0) {
                recordError(ERROR_TYPE_SOCKET_WRITE, "");
                throw spool_exception("Error writing data to socket");
            }
        } catch (const std::exception& e) {
            ZLOG_INFO << "Exception during spool: " << e.what();
            noteFailure(EndReport::SocketError, e);
            recordError(ERROR_TYPE_SOCKET_IO, "");
            throw spool_exception("Socket I/O error");
        }
    };
    try {
        const LightRange range = getEffectiveRange().resolve(unknownSize ? 0 : getEffectiveSize());
        const bool encrypted = requestNeedsEncryption();
        // Encrypted: block N+1 is read and sealed while block N is written.
        std::unique_ptr<BlockSealer> sealer;
        if (encrypted) {
            // The lambda runs on the sealer's thread, so it gets its own copies of the pointer,
            // key and token and doesn't reach into this spooler's fields. The handler stays owned
            // by pki, which outlives the sealer because the sealer is local to this try block.
            PKIHandler* const handler = pki.get();
            const ZSymmetricKeyHandle transferKey = key;
            const std::string token = request.getToken();
            sealer = std::make_unique<BlockSealer>([handler, transferKey, token](uint8_t* block, uint64_t length,
                                                                                 uint8_t* blockTag) {
                // The provider's GCM may write over its input (a test pins it).
                return handler->encryptInto(transferKey, token, blockTag, block, length, block);
            });
        }
        const auto writeSealed = [&] {
            const auto begun = std::chrono::steady_clock::now();
            BlockSealer::Sealed block;
            sendChecked([&] {
                block = sealer->takeSealed();
                // The tag sits in the last kBlockTagSize bytes of the block's header, right before
                // the payload. It is copied out before the write, so the field holds the tag of
                // the block sent last.
                std::copy(block.bytes + kBlockHeaderSize - kBlockTagSize, block.bytes + kBlockHeaderSize, tag);
                return protocol.sendBinary(block.bytes, block.size);
            });
            ZLOG_TRACE << "(TIME) Elapsed for encryption of " << block.plain << " bytes is "
                       << std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count()
                       << " seconds";
            // Counts the plain bytes, not the framed size, so progress matches that of an
            // unencrypted transfer.
            if (!closed) listener->refreshMonitor(block.plain);
        };
        // Writes out whatever is still sealed or being sealed, in order. Does nothing without
        // encryption, as there is no sealer then, and stops early once closed is set.
        const auto writeSealedAhead = [&] {
            while (sealer && sealer->pending() > 0 && !closed) writeSealed();
        };
        // Unknown size: to the end of the file, however long it has grown.
        const bool toEnd = unknownSize;
        const bool fromFile = stream.getStorage() == ResourceStream::STORAGE_FILE;
        // A negative length becomes 0, so the loop sends nothing. The -1 is a marker only, since
        // toEnd is tested before total is used.
        const int64_t total = toEnd ? -1 : std::max<int64_t>(range.length(), 0);
        int64_t sent = 0;
        while ((toEnd || sent < total) && !closed) {
            // For example, a total of 300000 bytes asks for 131072, 131072 and then 37856. A short
            // read is fine: sent grows by what really arrived and the next pass asks for the rest.
            int64_t want = kBlockMaxPayload;
            if (!toEnd) {
                want = std::min(total - sent, want);
            } else if (fromFile) {
                // The size is taken anew on each pass, so bytes appended meanwhile are sent too.
                // With a start of 1000, 131072 bytes sent and a file of 200000, 67928 are left.
                const int64_t left = static_cast<int64_t>(file.size()) - range.getStart() - sent;
                if (left <= 0) break;
                want = std::min(left, want);
            }
            // An encrypted block is read straight into the sealer's own slot and sealed in place
            // there, which saves a copy.
            uint8_t* const into = encrypted ? sealer->plainSlot() : getBuffer();
            int64_t n = 0;
            try {
                n = resources()->streamBlock(stream, reinterpret_cast<char*>(into), want, true);
            } catch (...) {
                // What was read before still goes out, as it would have
                // without sealing ahead.
                writeSealedAhead();
                throw;
            }
            // Without a known total, an empty read is the normal end. Blocks still waiting in the
            // sealer go out after the loop.
            if (n <= 0 && toEnd) {
                ZLOG_INFO << "EOF reached: " << *this;
                break;
            }
            if (n <= 0) {
                writeSealedAhead();
                // The file shrank after its size was announced: an END now
                // would make the service read it as content.
                ZLOG_WARNING << "Attempting to read " << want << " bytes but no data available: " << *this;
                // Recorded here because the spool_exception handler below only rethrows.
                recordError(ERROR_TYPE_FILE_IO_ERROR, "Resource ended after " + std::to_string(sent) + " of " +
                                                          std::to_string(total) + " bytes");
                throw spool_exception("Resource ended before the announced length");
            }
            if (closed) {
                // The transfer was stopped during the read. The block is dropped, and the loop
                // ends at its condition because closed stays set.
                sent += n;
                continue;
            }
            if (encrypted) {
                sealer->submit(n);
                // Keeps one block in hand. With three blocks, the first is written after the
                // second is submitted, the second after the third, and the third by the drain
                // after the loop.
                if (sealer->pending() > 1) writeSealed();
            } else {
                sendChecked([&] { return protocol.sendBinary(getBuffer(), n); });
                if (!closed) listener->refreshMonitor(n);
            }
            sent += n;
        }
        // Without this the last block of an encrypted download would stay in the sealer and not be
        // sent.
        writeSealedAhead();
    } catch (const invalid_argument_exception& e) {
        throw fail(e, ERROR_TYPE_RANGE_ERROR, "Request range invalid");
    } catch (const file_not_found_exception& e) {
        throw fail(e, ERROR_TYPE_FILE_NOT_FOUND, "File not found");
    } catch (const io_exception& e) {
        throw fail(e, ERROR_TYPE_FILE_IO_ERROR, "File I/O error");
    } catch (const spool_exception&) {
        // Already recorded where it was thrown. This handler has to stand before the
        // std::exception one, which would replace its message with the unknown error.
        throw;
    } catch (const std::exception& e) {
        const spool_exception failure("Unknown I/O error");
        noteFailure(EndReport::DataError, failure);
        recordError(ERROR_TYPE_FILE_IO_ERROR, "Unknown I/O error");
        throw failure;
    }
}

void DataSpooler::receive() {
    const LightRange range = getEffectiveRange();
    // The command refuses a range without a length; none reaches here.
    const int64_t counted = range.hasLength() ? range.length() : -1;
    // A range with a length decides before the resource's size: 500 bytes of a 2000-byte resource
    // give 500. With an unknown size it is -1, whatever the range says.
    const int64_t expected = unknownSize ? -1 : (counted >= 0 ? counted : getEffectiveSize());
    ZLOG_INFO << "Expected download size=" << expected;
    const bool encrypted = requestNeedsEncryption();
    ConnectionSource source(protocol);
    UploadReader reader(source, encrypted, expected);
    try {
        UploadReader::Block block;
        while (reader.next(block)) {
            const uint8_t* plain = block.data;
            std::unique_ptr<uint8_t[]> decrypted;
            // An empty block is neither decrypted nor written, but it still refreshes the monitor
            // below.
            if (encrypted && block.length > 0) {
                uint64_t plainLength = 0;
                // The decrypted array belongs to this pass of the loop and is freed at its end, so
                // plain must not be kept beyond the write.
                decrypted.reset(pki->decrypt(key, request.getToken(), block.tag, block.data,
                                             static_cast<uint64_t>(block.length), plainLength));
                plain = decrypted.get();
            }
            if (block.length > 0) {
                // The final false selects writing, where send passes true to read. The const_cast
                // is needed because one non-const pointer type serves both directions.
                const int64_t written = resources()->streamBlock(
                    stream, reinterpret_cast<char*>(const_cast<uint8_t*>(plain)), block.length, false);
                // A partial write counts as a failure: going on would put the next block at the
                // wrong place in the file.
                if (written != block.length) {
                    const spool_exception failure(encrypted ? "File I/O error reading file"
                                                            : "File I/O error writing file");
                    recordError(ERROR_TYPE_FILE_IO_ERROR, failure.what());
                    throw failure;
                }
            }
            if (!closed) listener->refreshMonitor(block.length);
        }
        if (isUnknownTotal(reader.getReceived()))
            ZLOG_INFO << "Upload of unknown size ended cleanly after " << reader.getReceived() << " bytes";
    } catch (const invalid_argument_exception& e) {
        noteFailure(EndReport::DataError, e);
        ZLOG_ERROR << "invalid_argument_exception exception thrown: " << e.what();
        recordError(ERROR_TYPE_RANGE_ERROR, e.what());
        throw spool_exception("Request range invalid");
    } catch (const spool_exception& e) {
        // Picks out the failed reads of ConnectionSource by their text, as they share a type with
        // the other spool exceptions. For an upload of unknown size only the file I/O error below
        // is recorded.
        if (!unknownSize && std::string(e.what()) == "Error reading data from socket")
            recordError(ERROR_TYPE_SOCKET_READ, "");
        ZLOG_ERROR << "spool_exception exception thrown: " << e.what();
        recordError(ERROR_TYPE_FILE_IO_ERROR, e.what());
        throw;
    } catch (const io_exception& e) {
        ZLOG_ERROR << "io_exception exception thrown: " << e.what();
        recordError(ERROR_TYPE_FILE_IO_ERROR, e.what());
        throw spool_exception("File I/O error");
    } catch (const std::logic_error& e) {
        ZLOG_ERROR << "std::logic_error exception thrown: " << e.what();
        recordError(ERROR_TYPE_FILE_IO_ERROR, e.what());
        // Rethrown as it is, so the caller sees the original type, unlike the range and I/O errors
        // above, which become spool exceptions.
        throw;
    } catch (const std::exception& e) {
        ZLOG_ERROR << "std::exception exception thrown: " << e.what();
        recordError(ERROR_TYPE_FILE_IO_ERROR, e.what());
        throw;
    } catch (...) {
        const spool_exception failure("Unknown I/O error");
        noteFailure(EndReport::DataError, failure);
        ZLOG_ERROR << "Unknown I/O error happened, spool_exception exception thrown: " << failure.what();
        recordError(ERROR_TYPE_FILE_IO_ERROR, failure.what());
        throw failure;
    }
}

}  // namespace tov_shared
