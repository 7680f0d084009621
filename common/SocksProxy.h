// The SOCKS4 and SOCKS5 (RFC 1928, user/password of RFC 1929) negotiation
// with a proxy, as a state machine that never touches a socket: the caller
// writes what start() and feed() hand out and feeds every byte the proxy
// answers until feed() reports the connection granted. Each reply is taken
// to its exact end, so none of its bytes reach the TLS handshake that
// follows. Only the configured proxy credentials are sent.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class SocksProxy {
public:
    enum Version { SOCKS4 = 4, SOCKS5 = 5 };
    // socksState values: the SOCKS5 step whose reply is awaited.
    static constexpr int32_t GREETING_SENT = 0;
    static constexpr int32_t USERPASS_SENT = 1;
    static constexpr int32_t CONNECT_SENT = 100;

    // userId is the SOCKS4 user id; user and password serve SOCKS5.
    SocksProxy(Version version, const std::string& targetHost, int32_t targetPort,
               const std::string& userId, const std::string& user, const std::string& password);

    // The first message to write. SOCKS4 throws io_exception when the target
    // host neither is an IPv4 literal nor resolves.
    std::string start();
    // Takes reply bytes. True when the proxy granted the connection; else
    // send holds the next message to write, or is empty when more reply bytes
    // are needed. Failures throw io_exception.
    bool feed(const char* data, std::size_t length, std::string& send);

    int32_t getState() const { return socksState; }

private:
    bool feedSocks4(std::string& send);
    bool feedSocks5(std::string& send);
    std::string connectRequest();
    std::string userPassRequest() const;
    // Bytes of the SOCKS5 connect reply, once its address type is known; 0
    // while too few bytes are there to tell.
    std::size_t socks5ReplyLength() const;

    Version version;
    std::string targetHost;
    int32_t targetPort;
    std::string userId;
    std::string user;
    std::string password;
    std::string buffer;
    int32_t socksState = GREETING_SENT;
};

}  // namespace tov_shared
