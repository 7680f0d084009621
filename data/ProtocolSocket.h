// The control protocol's units over one connected HTTPSocket: JSON texts in
// compressed frames, raw byte blocks and lines. Used by the control session
// on its control connection and by the data channel on each data connection.
// The wrapper owns nothing and has no lock: every read and write holds the
// socket's own lock. Copies wrap the same socket.
#pragma once

#include <cstdint>
#include <string>

#include "shared/lightAPI/Command.h"
#include "shared/lightAPI/DataConnectHeader.h"
#include "shared/lightAPI/Response.h"

namespace tov_shared {

class HTTPSocket;

class ProtocolSocket {
public:
    explicit ProtocolSocket(HTTPSocket* socket) : socket(socket) {}

    // The text and "\n" as one compressed frame; texts of 4096 bytes or more
    // are logged by size only.
    // Taken by value: a reply built for it is moved in and its newline added
    // in place, not in a copy.
    void sendJSON(std::string json);
    void sendResponse(const Response& response);
    void sendDataConnectHeader(const DataConnectHeader& header);

    // One frame's plain text. Throws std::invalid_argument "Socket EOS" when
    // the stream ends before a whole frame; the socket's io_exception for an
    // oversized or corrupt frame. Passwords and tokens never reach the log.
    std::string readJSON();
    // Command::fromJSON of readJSON; its exceptions pass.
    Command readCommand();

    // Raw write: bytes written, -1 when not connected.
    int64_t sendBinary(const uint8_t* data, int64_t length);
    // Exactly expectedLength raw bytes, in the socket's buffer (valid until
    // its next binary read), or null on a short or failed read.
    const uint8_t* readBinary(int64_t expectedLength);
    // What arrives, at least one byte and at most bufferSize, in the
    // socket's buffer; bytes already received come first and without a
    // wait, and the rest stays for the next read. count gets the number.
    // Null when nothing was read: count 0 at end of stream, negative after a
    // failed read.
    const uint8_t* readBinaryUpTo(int64_t bufferSize, int64_t& count);
    // One line without its "\n": its length, 0 at end of stream, -1 when not
    // connected.
    int64_t readLine(std::string& line);

    // Closes the socket; failures are dropped, logged when logErrors is set.
    void close(bool logErrors, bool force);

    HTTPSocket* getSocket() const { return socket; }

private:
    // json and "\n" as one frame; the newline is added to json itself.
    void sendText(std::string& json);

    HTTPSocket* socket;
};

}  // namespace tov_shared
