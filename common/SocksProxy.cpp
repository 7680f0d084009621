/*
 * Builds the proxy messages and interprets the replies for both protocol versions. SOCKS4 takes
 * one request and one fixed-size reply. SOCKS5 goes from the greeting, through an optional
 * user/password step, to the connect request, with socksState naming the reply awaited. Reply
 * bytes collect in one buffer that is emptied between SOCKS5 steps, so a reply may arrive in
 * pieces of whatever size. start must come before the first feed, and a thrown exception ends the
 * negotiation.
 */
#include "SocksProxy.h"

#include "Exceptions.h"
#include "Interface.h"
#include "ZLog.h"

namespace tov_shared {

namespace {

// The wire vocabulary of both protocols.
const unsigned char kSocks4Version = 4;
const unsigned char kSocks5Version = 5;
const unsigned char kCommandConnect = 1;
const unsigned char kSocks4Granted = 90;
const unsigned char kMethodNone = 0;
const unsigned char kMethodUserPass = 2;
const unsigned char kUserPassVersion = 1;
const unsigned char kAddressIPv4 = 1;
const unsigned char kAddressDomain = 3;
const unsigned char kAddressIPv6 = 4;
const std::size_t kSocks4ReplySize = 8;
const std::size_t kMaxField = 255;

// High byte first, as both protocols require: port 443 becomes 01 BB.
std::string portBytes(int32_t port) {
    return std::string{static_cast<char>((port >> 8) & 0xff), static_cast<char>(port & 0xff)};
}

// Fills four bytes with the IPv4 address, trying the literal form before a name lookup.
bool targetAddress(const std::string& host, unsigned char* bytes) {
    if (Interface::parseIPv4(host, true, bytes)) return true;
    return Interface::resolveHost(host, bytes);
}

}  // namespace

SocksProxy::SocksProxy(Version version, const std::string& targetHost, int32_t targetPort,
                       const std::string& userId, const std::string& user,
                       const std::string& password)
    : version(version),
      targetHost(targetHost),
      targetPort(targetPort),
      userId(userId),
      user(user),
      password(password) {}

std::string SocksProxy::start() {
    // Dropping old reply bytes and resetting the state lets the same object negotiate again on a
    // new connection.
    buffer.clear();
    socksState = GREETING_SENT;
    if (version == SOCKS4) {
        ZLOG_DEBUG1 << "Connecting to socks4 proxy server";
        unsigned char address[4] = {0, 0, 0, 0};
        if (!targetAddress(targetHost, address))
            throw io_exception("Unable to resolve host for socks4 proxy: " + targetHost);
        ZLOG_DEBUG1 << "Socks4 user name resolves to " << userId;
        // The request is version, command, port, address, then the user id ended by a zero byte.
        // Port comes before address here, the reverse of the SOCKS5 order.
        std::string message{static_cast<char>(kSocks4Version), static_cast<char>(kCommandConnect)};
        message += portBytes(targetPort);
        message.append(reinterpret_cast<const char*>(address), 4);
        message += userId;
        message.push_back('\0');
        return message;
    }
    ZLOG_DEBUG1 << "Connecting to socks5 proxy server";
    // Version 5, then a count of two methods: no authentication and user/password. The proxy picks
    // one in its reply.
    return std::string{static_cast<char>(kSocks5Version), 2, static_cast<char>(kMethodNone),
                       static_cast<char>(kMethodUserPass)};
}

bool SocksProxy::feed(const char* data, std::size_t length, std::string& send) {
    send.clear();
    // Appended before parsing, because TCP may split a reply anywhere; the parsers judge the whole
    // buffer, not just the new piece.
    buffer.append(data, length);
    return version == SOCKS4 ? feedSocks4(send) : feedSocks5(send);
}

bool SocksProxy::feedSocks4(std::string&) {
    // The SOCKS4 reply has no variable part, so eight bytes are both the minimum and the maximum.
    if (buffer.size() < kSocks4ReplySize) return false;
    if (buffer.size() > kSocks4ReplySize) throw io_exception("Socks4 proxy reply too long");
    const char code = buffer[1];
    if (static_cast<unsigned char>(code) != kSocks4Granted)
        throw io_exception(std::string("Socks4 proxy connection failed, error code=") + code);
    ZLOG_DEBUG1 << "Connect to socks4 proxy server complete, initiating handshaking";
    return true;
}

// Each field is preceded by its length in a single byte, hence the limit of 255; a longer field
// would send a wrong length and shift what follows. User "bob" with password "xy" gives 01 03 62
// 6F 62 02 78 79.
std::string SocksProxy::userPassRequest() const {
    if (user.size() > kMaxField || password.size() > kMaxField)
        throw io_exception("Socks5 proxy user or password longer than 255 bytes");
    std::string message{static_cast<char>(kUserPassVersion), static_cast<char>(user.size())};
    message += user;
    message.push_back(static_cast<char>(password.size()));
    message += password;
    return message;
}

// Prefers an address resolved on this side. When that fails the host name itself is sent, and the
// proxy has to resolve it, so unlike SOCKS4 an unresolvable name is no error here.
std::string SocksProxy::connectRequest() {
    unsigned char address[4] = {0, 0, 0, 0};
    std::string message{static_cast<char>(kSocks5Version), static_cast<char>(kCommandConnect), 0};
    if (targetAddress(targetHost, address)) {
        message.push_back(static_cast<char>(kAddressIPv4));
        message.append(reinterpret_cast<const char*>(address), 4);
    } else {
        if (targetHost.size() > kMaxField)
            throw io_exception("Socks5 proxy host name longer than 255 bytes: " + targetHost);
        message.push_back(static_cast<char>(kAddressDomain));
        message.push_back(static_cast<char>(targetHost.size()));
        message += targetHost;
    }
    message += portBytes(targetPort);
    // Moves the state on, so the next feed parses a connect reply whether or not a user/password
    // step came before.
    socksState = CONNECT_SENT;
    return message;
}

std::size_t SocksProxy::socks5ReplyLength() const {
    // Five bytes are needed because a domain reply carries its name length in the fifth. An
    // 11-byte name gives 4 + 1 + 11 + 2 = 18 bytes; IPv4 gives 10 and IPv6 gives 22.
    if (buffer.size() < 5) return 0;
    switch (static_cast<unsigned char>(buffer[3])) {
        case kAddressIPv4: return 4 + 4 + 2;
        case kAddressIPv6: return 4 + 16 + 2;
        case kAddressDomain: return 4 + 1 + static_cast<unsigned char>(buffer[4]) + 2;
        default: return 0;
    }
}

bool SocksProxy::feedSocks5(std::string& send) {
    switch (socksState) {
        case GREETING_SENT: {
            if (buffer.size() < 2) return false;
            // The proxy has nothing more to say before the next request, so extra bytes mean the
            // two sides are out of step.
            if (buffer.size() > 2) throw io_exception("Socks5 proxy reply too long");
            if (static_cast<unsigned char>(buffer[0]) != kSocks5Version)
                throw io_exception("Socks5 proxy response invalid, ID!=SOCKS5_ID");
            const char method = buffer[1];
            // Emptied before the next request is handed out, so the following reply is parsed from
            // its own first byte.
            buffer.clear();
            if (static_cast<unsigned char>(method) == kMethodNone) {
                send = connectRequest();
            } else if (static_cast<unsigned char>(method) == kMethodUserPass) {
                send = userPassRequest();
                socksState = USERPASS_SENT;
            } else {
                throw io_exception(std::string("Socks5 proxy authenticate unsupported type: ") +
                                   method);
            }
            return false;
        }
        case USERPASS_SENT: {
            if (buffer.size() < 2) return false;
            if (buffer.size() > 2) throw io_exception("Socks5 proxy reply too long");
            const char code = buffer[1];
            buffer.clear();
            if (code != 0)
                throw io_exception(std::string("Socks5 proxy authenticate user/pass failed: code=") +
                                   code);
            send = connectRequest();
            return false;
        }
        default: {
            // Tested as soon as two bytes are there, so a refusal is reported even if the proxy
            // sends no complete reply.
            if (buffer.size() >= 2 && buffer[1] != 0)
                throw io_exception("Socks5 proxy connection failure code=" +
                                   std::to_string(static_cast<unsigned char>(buffer[1])));
            // A length of 0 means either too few bytes or an unknown address type. From five bytes
            // on only the second meaning is left, and waiting for more would not help.
            if (buffer.size() >= 4 && socks5ReplyLength() == 0 && buffer.size() >= 5)
                throw io_exception("Socks5 proxy reply with unknown address type");
            const std::size_t needed = socks5ReplyLength();
            if (needed == 0 || buffer.size() < needed) return false;
            // Bytes past the reply would belong to the tunnelled stream, and feed has no way to
            // hand them back to the caller.
            if (buffer.size() > needed) throw io_exception("Socks5 proxy reply too long");
            buffer.clear();
            ZLOG_DEBUG1 << "Connect to socks5 proxy server complete, initiating handshaking";
            return true;
        }
    }
}

}  // namespace tov_shared
