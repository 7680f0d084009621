/*
 * Sends JSON texts as compressed frames over an HTTPSocket and reads frames, raw blocks and lines
 * back from it. The JSON senders all end in sendText, which logs the text, adds the newline and
 * writes the frame; readCommand goes through readJSON, so a command is logged before it is parsed.
 */
#include "data/ProtocolSocket.h"

#include <stdexcept>

#include "common/HTTPSocket.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

constexpr std::size_t kLogWholeTextBelow = 4096;
// Reply text memory a thread keeps between replies.
constexpr std::size_t kKeptTextMost = 4u << 20;

// Commands whose parameters carry passwords: their text is never logged.
bool carriesCredentials(const std::string& text) {
    return text.find("GET_AUTHENTICATE") != std::string::npos ||
           text.find("RESOURCE_AUTHORIZE") != std::string::npos ||
           text.find("SET_PASSWORD") != std::string::npos;
}

}  // namespace

void ProtocolSocket::sendJSON(std::string json) { sendText(json); }

void ProtocolSocket::sendText(std::string& json) {
    // The size is taken before the newline is added: a text of 4095 bytes is still logged whole,
    // though 4096 go into the frame.
    if (json.size() >= kLogWholeTextBelow) {
        ZLOG_INFO << "Sending JSON: " << json.size() << " bytes";
    } else {
        ZLOG_INFO << "Sending JSON: " << json;
    }
    json += '\n';
    socket->writeCompressed(json);
}

void ProtocolSocket::sendResponse(const Response& response) {
    // A listing's page is most of a MiB of text: each thread writes its
    // replies over one string, whose memory is already there, instead of
    // fresh memory per reply. An unusually large one is not kept.
    thread_local std::string text;
    // text still holds this thread's previous reply and its newline here, so writeJSON has to
    // replace the content, not append to it.
    response.writeJSON(text);
    sendText(text);
    // Swapping with an empty string gives the memory back; clear() would keep the capacity.
    if (text.capacity() > kKeptTextMost) std::string().swap(text);
}

void ProtocolSocket::sendDataConnectHeader(const DataConnectHeader& header) {
    sendJSON(header.toJSON());
}

std::string ProtocolSocket::readJSON() {
    std::string text;
    // Only a negative result counts as the end: an empty frame comes back as an empty text.
    if (socket->readCompressed(text) < 0) throw std::invalid_argument("Socket EOS");
    if (carriesCredentials(text)) {
        ZLOG_INFO << "Read JSON: "
                  << "Json output to  log blocked (GET_AUTHENTICATE | RESOURCE_AUTHORIZE)";
    } else {
        ZLOG_INFO << "Read JSON: " << Command::maskedForLog(text);
    }
    return text;
}

Command ProtocolSocket::readCommand() { return Command::fromJSON(readJSON()); }

int64_t ProtocolSocket::sendBinary(const uint8_t* data, int64_t length) {
    ZLOG_TRACE << "Sending " << length << " bytes";
    // Checked before the cast, which would turn -1 into 18446744073709551615 bytes.
    if (length < 0) return -1;
    return socket->write(data, static_cast<uint64_t>(length));
}

const uint8_t* ProtocolSocket::readBinary(int64_t expectedLength) {
    ZLOG_TRACE << "Reading binary data, expected length=" << expectedLength << " bytes";
    // A length of zero gives null too, the same answer as a failed read, and leaves the socket
    // untouched.
    if (expectedLength <= 0) return nullptr;
    const int64_t count = socket->readBinary(static_cast<uint64_t>(expectedLength), false, 0);
    return count == expectedLength ? socket->getBinaryContent() : nullptr;
}

const uint8_t* ProtocolSocket::readBinaryUpTo(int64_t bufferSize, int64_t& count) {
    ZLOG_TRACE << "Reading binary data, unknown length, buffer size=" << bufferSize << " bytes";
    // A bufferSize of zero or less reads nothing and sets count to 0, which looks like end of
    // stream to the caller.
    count = bufferSize > 0 ? socket->readAvailable(static_cast<uint64_t>(bufferSize)) : 0;
    ZLOG_TRACE << "Read binary data, bytes=" << count;
    return count > 0 ? socket->getBinaryContent() : nullptr;
}

int64_t ProtocolSocket::readLine(std::string& line) { return socket->readLine(line); }

void ProtocolSocket::close(bool logErrors, bool force) {
    ZLOG_INFO << "Protocol socket wrapper closing: " << static_cast<const void*>(socket);
    try {
        socket->close(force);
    } catch (const std::exception& e) {
        if (logErrors) ZLOG_WARNING << "Error closing protocol socket wrapper: " << e.what();
    }
}

}  // namespace tov_shared
